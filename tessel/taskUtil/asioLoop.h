// A thread's Boost.Asio loop as the loop of its fibers: work posted to it, and the sockets its
// fibers wait on watched by its reactor, so a fiber waiting for a peer never holds the thread.
#pragma once

#include <boost/asio/io_context.hpp>

namespace taskUtil {

/// Makes ctx, run by the calling thread, that thread's loop for fibers (see SetThreadLoop and
/// SetThreadFdWatch). ctx must outlive the thread's fibers.
void UseAsioLoop(boost::asio::io_context& ctx);

}  // namespace taskUtil
