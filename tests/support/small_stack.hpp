// Work on a thread with a small stack, for cases about how deep a reader or
// writer may recurse. std::thread cannot set a stack size; these can.
//
//   std::string got = testing::TextFromChildOnStack(testing::kWindowsThreadStack, [] { return Work(); });
//   EXPECT_EQ(got, "done");  // a stack overflow reads "ended by signal 11"
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace vesk::testing {

// The stack a thread gets on Windows unless it asks for more.
inline constexpr std::size_t kWindowsThreadStack = std::size_t{1} << 20;

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it.
void RunOnStack(std::size_t stack_bytes, const std::function<void()>& work);

// Runs `work` on such a thread in a forked child and returns the text it
// made; a child that does not end normally (a stack overflow kills it) reads
// "ended by signal N" or "exited with status N", so that the case fails and
// the test program goes on.
std::string TextFromChildOnStack(std::size_t stack_bytes, const std::function<std::string()>& work);

}  // namespace vesk::testing
