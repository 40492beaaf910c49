#pragma once

// Asio's thread_info_base, with the allocation of coroutine frames (its awaitable_frame_tag)
// handed to quarl's per-thread recycler (cmake/asio_frames.h). This folder is on every target's
// include path before the system's, and Asio includes this header wherever an awaitable's frame
// can be allocated, so every translation unit sees the same specialisation before any use.

#include_next <boost/asio/detail/thread_info_base.hpp>

#include "cmake/asio_frames.h"

namespace boost::asio::detail {

template <>
inline void* thread_info_base::allocate(thread_info_base::awaitable_frame_tag, thread_info_base*,
                                        std::size_t size, std::size_t align) {
  return quarl::frames::Allocate(size, align);
}

template <>
inline void thread_info_base::deallocate(thread_info_base::awaitable_frame_tag, thread_info_base*,
                                         void* pointer, std::size_t size) {
  quarl::frames::Deallocate(pointer, size);
}

}  // namespace boost::asio::detail
