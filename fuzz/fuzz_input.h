#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Splits one fuzz input into the pieces a target needs. Pieces are written
// the way a person would write seeds by hand: a field runs up to a backslash
// followed by any byte but a backslash, and "\\" stands for one backslash.
// Once the input runs out every further field is empty and every flag off.
namespace fuzz_input {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::string Field() {
    std::string field;
    while (position_ < size_) {
      const char c = static_cast<char>(data_[position_++]);
      if (c == '\\' && position_ < size_) {
        const char next = static_cast<char>(data_[position_++]);
        if (next != '\\') break;
      }
      field.push_back(c);
    }
    return field;
  }

  // Whether every byte has been taken.
  bool Done() const { return position_ >= size_; }

  // One byte taken as eight yes/no choices.
  std::uint8_t Flags() { return position_ < size_ ? data_[position_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

}  // namespace fuzz_input
