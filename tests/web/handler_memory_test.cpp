#include "web/handler_memory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace web {
namespace {

namespace asio = boost::asio;

// A handler that posts itself again, bound to `memory`, until it has run `times` times.
struct PostsItselfAgain {
  asio::io_context& context;
  HandlerMemory& memory;
  int& runs;
  int times;
  void operator()() const {
    if (++runs < times) asio::post(context, memory.Bind(*this));
  }
};

// A handler that posts itself again runs each time; one posted while the memory is taken runs
// too (its operation from the heap); those left when their context goes are destroyed unrun.
// Each time the memory is given back where it came from, the room or the heap (AddressSanitizer
// tells), and the room is free at the end.
TEST(HandlerMemory, OneHandlerAtATimeInTheRoomAndTheRestOnTheHeap) {
  HandlerMemory memory;  // outlives the context, which destroys the handlers it still holds
  void* const room = memory.Allocate(1);
  memory.Deallocate(room);
  int again = 0;
  int beside = 0;
  bool left_ran = false;
  {
    asio::io_context context;
    asio::post(context, memory.Bind(PostsItselfAgain{context, memory, again, 5}));
    asio::post(context, memory.Bind([&beside] { ++beside; }));
    context.run();
    EXPECT_EQ(again, 5);
    EXPECT_EQ(beside, 1);
    context.restart();
    asio::post(context, memory.Bind([&left_ran] { left_ran = true; }));
    asio::post(context, memory.Bind([&left_ran] { left_ran = true; }));
  }
  EXPECT_FALSE(left_ran);
  void* const after = memory.Allocate(HandlerMemory::kRoom);
  EXPECT_EQ(after, room);
  memory.Deallocate(after);
}

}  // namespace
}  // namespace web
