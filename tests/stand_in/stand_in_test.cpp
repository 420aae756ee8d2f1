/*
 * Tests an implementation of the IOKit and CoreFoundation registry calls that answers from
 * in-memory snapshots. A test builds a RegistrySnapshot, installs it as the process-wide source,
 * then makes the usual API calls and compares their answers. The StandInTest cases also have their
 * releases checked by the fixture after the body. The StandInFaults cases misuse handles and
 * values on purpose, so they install a source themselves and compare two readings of the
 * accounting instead.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/stand_in/accounting.h"
#include "tests/stand_in/registry_fixture.h"
#include "tests/stand_in/registry_test.h"
#include "tests/stand_in/scoped_registry_source.h"

namespace {

using registry_fixture::AddEntry;
using registry_fixture::SetProperty;
using stand_in::RegistrySnapshot;

// All entries of `className`, in the order the iterator yields them, as the
// value of their "name" property; releases everything it obtains.
std::vector<std::string> MatchingNames(const char* className) {
  std::vector<std::string> names;
  io_iterator_t iterator = 0;
  // The call takes over the dictionary from IOServiceMatching whether it succeeds or fails, so
  // neither path releases it here.
  if (IOServiceGetMatchingServices(MACH_PORT_NULL, IOServiceMatching(className), &iterator) !=
      KERN_SUCCESS) {
    // A marker rather than an empty list, so that a failed call can be told from a class with no
    // entries.
    return {"<failed>"};
  }
  // Each entry comes with a reference of its own, released at the end of the pass; 0 marks the end
  // of the iterator.
  while (io_object_t entry = IOIteratorNext(iterator)) {
    CFTypeRef name = IORegistryEntryCreateCFProperty(entry, CFSTR("name"), kCFAllocatorDefault, 0);
    char buffer[64] = {};
    // An entry whose name is absent, not a string or too long for the buffer adds nothing to the
    // list, but its handle is still released below.
    if (name != nullptr && CFGetTypeID(name) == CFStringGetTypeID() &&
        CFStringGetCString(static_cast<CFStringRef>(name), buffer, sizeof buffer,
                           kCFStringEncodingUTF8)) {
      names.push_back(buffer);
    }
    if (name != nullptr) CFRelease(name);
    IOObjectRelease(entry);
  }
  IOObjectRelease(iterator);
  return names;
}

// Three generations: grandparent "top", parent "middle", child "leaf", each
// with a "name" and "level", plus a stray entry of another class.
RegistrySnapshot Family() {
  RegistrySnapshot registry;
  // The returned index names the parent in later calls. Entries land in call order: top 0, middle
  // 1, the stray one 2, leaf 3. ParentLookupClimbsAndFailsAtTheTopOrWhenTold relies on middle
  // being entries[1].
  const std::size_t top = AddEntry(registry, {"Top"});
  // "Base" is shared with the leaf, so matching it yields two entries with the stray one between
  // them in the snapshot.
  const std::size_t middle = AddEntry(registry, {"Middle", "Base"}, top);
  AddEntry(registry, {"Other"});
  const std::size_t leaf = AddEntry(registry, {"Leaf", "Base"}, middle);
  SetProperty(registry, top, "name", "top");
  // Held by the top entry alone, so a search from the leaf has to climb two generations to find
  // it.
  SetProperty(registry, top, "only on top", 1);
  SetProperty(registry, middle, "name", "middle");
  SetProperty(registry, leaf, "name", "leaf");
  return registry;
}

// The first entry of `className`, with a reference owned by the caller.
io_object_t FirstOf(const char* className) {
  // Gives 0 both when the call fails and when no entry matches, so tests that depend on the handle
  // check it or the calls made with it.
  io_iterator_t iterator = 0;
  if (IOServiceGetMatchingServices(MACH_PORT_NULL, IOServiceMatching(className), &iterator) !=
      KERN_SUCCESS) {
    return 0;
  }
  const io_object_t entry = IOIteratorNext(iterator);
  // The entry has its own reference and stays valid after the iterator is gone.
  IOObjectRelease(iterator);
  return entry;
}

// Inherits the balance check in TearDown: a test that leaves a handle or value unreleased, or
// causes a fault, fails even if its own expectations hold.
class StandInTest : public registry_fixture::RegistryTest {};

TEST_F(StandInTest, MatchingYieldsConformingEntriesInSnapshotOrder) {
  UseRegistry(Family());
  EXPECT_EQ(MatchingNames("Base"), (std::vector<std::string>{"middle", "leaf"}));
  EXPECT_EQ(MatchingNames("Leaf"), (std::vector<std::string>{"leaf"}));
  // All four entries conform to "IOService", although Family() never mentions that class;
  // MatchingNames drops the nameless one, which leaves 3.
  EXPECT_EQ(MatchingNames("IOService").size(), 3u);  // "Other" has no name
  EXPECT_TRUE(MatchingNames("Missing").empty());
}

TEST_F(StandInTest, EveryMatchingCallAsksTheSourceAfresh) {
  std::atomic<int> calls{0};
  // Installed directly, which is fine only because this test never calls UseRegistry: two sources
  // must not be alive at once. The counter is declared first so that it outlives the lambda that
  // refers to it.
  stand_in::ScopedRegistrySource source([&calls] {
    ++calls;
    return std::optional<RegistrySnapshot>(Family());
  });
  MatchingNames("Base");
  MatchingNames("Base");
  // MatchingNames makes one matching call each time, so two runs ask twice; a snapshot kept from
  // the first call would leave the count at 1.
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(StandInTest, FailingSourceFailsTheCallAndStillTakesTheDictionary) {
  UseFailingRegistry();
  io_iterator_t iterator = 0;
  // The test keeps no pointer to the dictionary, so the failing call is the only one that can
  // release it.
  EXPECT_NE(IOServiceGetMatchingServices(MACH_PORT_NULL, IOServiceMatching("Base"), &iterator),
            KERN_SUCCESS);
  // With the iterator still 0 there is nothing for the test to release.
  EXPECT_EQ(iterator, 0u);
  // TearDown proves the dictionary was released.
}

TEST_F(StandInTest, SourceThatThrowsFailsTheCall) {
  // The exception has to end inside the matching call and come out as an error code, because
  // MatchingNames has no handler for it.
  stand_in::ScopedRegistrySource source(
      []() -> std::optional<RegistrySnapshot> { throw std::runtime_error("unreadable"); });
  EXPECT_EQ(MatchingNames("Base"), (std::vector<std::string>{"<failed>"}));
}

TEST_F(StandInTest, DefaultSourceIsBackAfterTheScopedOne) {
  {
    // The inner scope ends the source's life before the second lookup.
    stand_in::ScopedRegistrySource source(Family());
    EXPECT_EQ(MatchingNames("Leaf").size(), 1u);
  }
  // Empty rather than "<failed>": the default source answers successfully, it just has no such
  // entry.
  EXPECT_TRUE(MatchingNames("Leaf").empty());
}

TEST_F(StandInTest, SearchLooksAtTheEntryThenItsAncestors) {
  UseRegistry(Family());
  const io_object_t leaf = FirstOf("Leaf");
  ASSERT_NE(leaf, 0u);
  // Recursion alone would walk towards the children; the parents flag turns the search towards the
  // ancestors.
  const IOOptionBits upward = kIORegistryIterateRecursively | kIORegistryIterateParents;

  // The search goes leaf, middle, top and returns a value the caller owns, hence the CFRelease
  // below.
  CFTypeRef found = IORegistryEntrySearchCFProperty(leaf, kIOServicePlane, CFSTR("only on top"),
                                                    kCFAllocatorDefault, upward);
  ASSERT_NE(found, nullptr);
  long long value = 0;
  EXPECT_EQ(CFGetTypeID(found), CFNumberGetTypeID());
  EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(found), kCFNumberLongLongType, &value));
  EXPECT_EQ(value, 1);
  CFRelease(found);

  // The nearest holder of a key wins.
  CFTypeRef name = IORegistryEntrySearchCFProperty(leaf, kIOServicePlane, CFSTR("name"),
                                                   kCFAllocatorDefault, upward);
  char buffer[16] = {};
  ASSERT_TRUE(CFStringGetCString(static_cast<CFStringRef>(name), buffer, sizeof buffer,
                                 kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "leaf");
  CFRelease(name);

  // Without the upward options, or in another plane, only nothing is found.
  EXPECT_EQ(IORegistryEntrySearchCFProperty(leaf, kIOServicePlane, CFSTR("only on top"),
                                            kCFAllocatorDefault, 0),
            nullptr);
  EXPECT_EQ(IORegistryEntrySearchCFProperty(leaf, "IOUSB", CFSTR("only on top"),
                                            kCFAllocatorDefault, upward),
            nullptr);
  // The create call looks at the entry itself and never climbs, so it misses a key that only an
  // ancestor holds.
  EXPECT_EQ(IORegistryEntryCreateCFProperty(leaf, CFSTR("only on top"), kCFAllocatorDefault, 0),
            nullptr);
  IOObjectRelease(leaf);
}

TEST_F(StandInTest, ParentLookupClimbsAndFailsAtTheTopOrWhenTold) {
  RegistrySnapshot registry = Family();
  // Makes the lookup from middle fail although it has a parent; the lookup from the leaf still
  // reaches middle. Set before UseRegistry, since the source answers from its own copy.
  registry.entries[1].failParentLookup = true;  // "middle"
  UseRegistry(registry);
  const io_object_t leaf = FirstOf("Leaf");
  io_registry_entry_t middle = 0;
  ASSERT_EQ(IORegistryEntryGetParentEntry(leaf, kIOServicePlane, &middle), KERN_SUCCESS);
  EXPECT_TRUE(IOObjectConformsTo(middle, "Middle"));
  EXPECT_TRUE(IOObjectConformsTo(middle, "Base"));
  EXPECT_FALSE(IOObjectConformsTo(middle, "Leaf"));
  io_registry_entry_t top = 0;
  EXPECT_NE(IORegistryEntryGetParentEntry(middle, kIOServicePlane, &top), KERN_SUCCESS);
  // A failed lookup leaves the output at 0, so no handle is owed a release.
  EXPECT_EQ(top, 0u);

  // The other way to fail: this entry carries no flag, it simply has no parent.
  const io_object_t realTop = FirstOf("Top");
  EXPECT_NE(IORegistryEntryGetParentEntry(realTop, kIOServicePlane, &top), KERN_SUCCESS);
  // Three references are owed: two from FirstOf and one from the successful parent lookup.
  for (io_object_t entry : {leaf, middle, realTop}) EXPECT_EQ(IOObjectRelease(entry), KERN_SUCCESS);
}

TEST_F(StandInTest, RetainNeedsAMatchingRelease) {
  UseRegistry(Family());
  // Read before the leaf is obtained, so the difference below belongs to that handle alone.
  const std::size_t before = stand_in::ReadAccounting().liveHandles;
  const io_object_t leaf = FirstOf("Leaf");
  EXPECT_EQ(IOObjectRetain(leaf), KERN_SUCCESS);
  EXPECT_EQ(IOObjectRelease(leaf), KERN_SUCCESS);
  // The retain and the first release cancel out and FirstOf has already released its iterator, so
  // just the leaf is left: one above the earlier count.
  EXPECT_EQ(stand_in::ReadAccounting().liveHandles, before + 1);
  EXPECT_TRUE(IOObjectConformsTo(leaf, "Leaf"));
  EXPECT_EQ(IOObjectRelease(leaf), KERN_SUCCESS);
}

TEST_F(StandInTest, ConstantStringsAreSharedAndImmortal) {
  const CFStringRef key = CFSTR("IOCalloutDevice");
  // Compares pointers, not text: the same literal has to give the same object each time.
  EXPECT_EQ(key, CFSTR("IOCalloutDevice"));
  EXPECT_NE(key, CFSTR("IOTTYDevice"));
  // This release must have no effect. The key is used again below, and TearDown would report a
  // fault if the release had counted as one.
  CFRelease(key);
  EXPECT_EQ(CFGetTypeID(key), CFStringGetTypeID());
  EXPECT_EQ(CFStringGetLength(key), 15);
}

TEST_F(StandInTest, StringSizesBoundTheUtf8Bytes) {
  // Each case pairs raw bytes with the length the string should report. The fourth, for example,
  // is a two-byte and a three-byte character: 5 bytes but 2 units, so a C buffer for it needs 6
  // bytes with the terminator.
  struct {
    // A std::string with an explicit size, because one case has a NUL in the middle, where a plain
    // literal would be cut short.
    std::string bytes;
    CFIndex length;  // in UTF-16 units
  } const cases[] = {
      {"", 0},
      {"abc", 3},
      {std::string("a\0b", 3), 3},
      {"\xC3\xA4\xE2\x84\xA2", 2},  // two- and three-byte characters
      {"\xF0\x9F\x94\x8C", 2},      // outside the basic plane: a surrogate pair
      {"\xFF\xFE\xC3", 3},          // stray bytes count one unit each
      {"\xE2\x84", 2},              // cut-off sequence
  };
  for (const auto& c : cases) {
    RegistrySnapshot registry;
    SetProperty(registry, AddEntry(registry, {"Thing"}), "text", c.bytes);
    UseRegistry(registry);
    const io_object_t thing = FirstOf("Thing");
    CFTypeRef text = IORegistryEntryCreateCFProperty(thing, CFSTR("text"), kCFAllocatorDefault, 0);
    ASSERT_NE(text, nullptr);
    const auto string = static_cast<CFStringRef>(text);
    EXPECT_EQ(CFStringGetLength(string), c.length) << c.bytes;
    // The way a caller sizes a buffer knowing only the length: the worst case for that many units,
    // plus one for the terminator. It must cover the real bytes, malformed ones included.
    const CFIndex capacity =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
    EXPECT_GE(capacity, static_cast<CFIndex>(c.bytes.size() + 1)) << c.bytes;

    // Exactly large enough, and filled with 'x' so that the final '\0' can only have been written
    // by the call.
    std::vector<char> buffer(c.bytes.size() + 1, 'x');
    EXPECT_TRUE(CFStringGetCString(string, buffer.data(), static_cast<CFIndex>(buffer.size()),
                                   kCFStringEncodingUTF8));
    // Compared by size, not as a C string, so bytes after an embedded NUL count too.
    EXPECT_EQ(std::string(buffer.data(), c.bytes.size()), c.bytes);
    EXPECT_EQ(buffer.back(), '\0');
    // One byte less leaves no room for the terminator and must fail: "abc" fits in 4 bytes but not
    // in 3, and "" does not fit in 0.
    EXPECT_FALSE(CFStringGetCString(string, buffer.data(), static_cast<CFIndex>(c.bytes.size()),
                                    kCFStringEncodingUTF8));
    CFRelease(text);
    IOObjectRelease(thing);
  }
}

TEST_F(StandInTest, ValuesOfOtherTypesAreNeitherStringsNorNumbers) {
  RegistrySnapshot registry;
  SetProperty(registry, AddEntry(registry, {"Thing"}), "data", stand_in::OtherValue{});
  UseRegistry(registry);
  const io_object_t thing = FirstOf("Thing");
  CFTypeRef data = IORegistryEntryCreateCFProperty(thing, CFSTR("data"), kCFAllocatorDefault, 0);
  ASSERT_NE(data, nullptr);
  // Code that checks the type before casting, as MatchingNames does, can therefore skip such a
  // value.
  EXPECT_NE(CFGetTypeID(data), CFStringGetTypeID());
  EXPECT_NE(CFGetTypeID(data), CFNumberGetTypeID());
  CFRelease(data);
  IOObjectRelease(thing);
}

// These break the rules on purpose, so they read the fault count
// themselves instead of using the balanced-registry check.
TEST(StandInFaults, OverReleaseAndUseAfterReleaseAreCountedNotFatal) {
  stand_in::ScopedRegistrySource source(Family());
  // The counts may already include earlier tests in this process, so every check below is relative
  // to this reading.
  const stand_in::Accounting start = stand_in::ReadAccounting();

  const io_object_t leaf = FirstOf("Leaf");
  ASSERT_NE(leaf, 0u);
  EXPECT_EQ(IOObjectRelease(leaf), KERN_SUCCESS);
  // The second release finds no live handle: it reports an error and adds the first fault.
  EXPECT_NE(IOObjectRelease(leaf), KERN_SUCCESS);
  EXPECT_EQ(stand_in::ReadAccounting().faults, start.faults + 1);
  EXPECT_NE(stand_in::ReadAccounting().lastFault.find("IOObjectRelease"), std::string::npos);

  // Using the dead handle answers "no" and adds the second fault.
  EXPECT_FALSE(IOObjectConformsTo(leaf, "Leaf"));
  EXPECT_EQ(stand_in::ReadAccounting().faults, start.faults + 2);

  const io_object_t middle = FirstOf("Middle");
  CFTypeRef name = IORegistryEntryCreateCFProperty(middle, CFSTR("name"), kCFAllocatorDefault, 0);
  // The value was obtained separately and outlives the handle it was read from.
  IOObjectRelease(middle);
  ASSERT_NE(name, nullptr);
  CFRelease(name);
  // Third fault: the value was already released by the line before.
  CFRelease(name);
  EXPECT_EQ(stand_in::ReadAccounting().faults, start.faults + 3);
  // Fourth fault: a released value has no type any more, and the answer is 0.
  EXPECT_EQ(CFGetTypeID(name), 0u);
  EXPECT_EQ(stand_in::ReadAccounting().faults, start.faults + 4);

  // Each object was still released once, and only once, in the counts.
  const stand_in::Accounting end = stand_in::ReadAccounting();
  EXPECT_EQ(end.liveHandles, start.liveHandles);
  EXPECT_EQ(end.liveValues, start.liveValues);
}

TEST(StandInFaults, HandlesAndValuesAreNotInterchangeable) {
  stand_in::ScopedRegistrySource source(Family());
  const stand_in::Accounting start = stand_in::ReadAccounting();
  const io_object_t leaf = FirstOf("Leaf");
  CFTypeRef name = IORegistryEntryCreateCFProperty(leaf, CFSTR("name"), kCFAllocatorDefault, 0);
  // Passes the handle's number off as a value pointer. That must be counted as a fault without
  // releasing the handle, which is still needed below.
  CFRelease(reinterpret_cast<CFTypeRef>(static_cast<std::uintptr_t>(leaf)));
  EXPECT_EQ(stand_in::ReadAccounting().faults, start.faults + 1);
  // The reverse mix-up: the value's address used as a handle must match no entry, and must not
  // harm the value.
  EXPECT_EQ(
      IOObjectConformsTo(static_cast<io_object_t>(reinterpret_cast<std::uintptr_t>(name)), "Leaf"),
      0);
  EXPECT_EQ(stand_in::ReadAccounting().faults, start.faults + 2);
  // The proper releases still work after both mix-ups and bring the live counts back to where they
  // began.
  CFRelease(name);
  IOObjectRelease(leaf);
  const stand_in::Accounting end = stand_in::ReadAccounting();
  EXPECT_EQ(end.liveHandles, start.liveHandles);
  EXPECT_EQ(end.liveValues, start.liveValues);
}

}  // namespace
