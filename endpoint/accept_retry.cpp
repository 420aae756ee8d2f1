#include "endpoint/accept_retry.h"

#include <algorithm>
#include <cerrno>

namespace ws_common {

bool IsTransientAcceptError(int error) {
  switch (error) {
    // Out of descriptors, buffers or memory: connections ending frees them.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    // The pending connection died or was refused before it could be taken;
    // Linux also passes on network errors already pending on it.
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
#ifdef ENONET
    case ENONET:
#endif
    // Interrupted, or nothing there after all.
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds NextRetryDelay(std::chrono::milliseconds previous) {
  if (previous <= std::chrono::milliseconds::zero()) {
    return kFirstRetryDelay;
  }
  return std::min(previous * 2, kLongestRetryDelay);
}

bool FailureBursts::Opens(std::chrono::steady_clock::time_point now) {
  const bool opens = !lastFailure_ || now - *lastFailure_ >= kBurstQuietPeriod;
  lastFailure_ = now;
  return opens;
}

}  // namespace ws_common
