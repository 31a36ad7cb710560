#include "vakri_telemetry/file_writer.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vakri_telemetry::detail {
namespace {

using namespace std::chrono_literals;

// With the worker stuck on a file that takes nothing (a pipe nobody reads),
// emitters still return at once: lines beyond the queue's bound are dropped
// and counted, the accepted ones arrive complete and in order later.
TEST(FileWriter, FullQueueDropsInsteadOfWaiting) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr std::size_t CAPACITY = 100;
  auto* writer = new FileWriter(fds[1], CAPACITY);

  // A line larger than the pipe's buffer keeps the worker inside write().
  std::string big(1 << 20, 'x');
  ASSERT_TRUE(writer->push(big));
  for (int avail = 0; avail == 0;) {
    ::ioctl(fds[0], FIONREAD, &avail);
    if (avail == 0) std::this_thread::sleep_for(1ms);
  }
  for (std::size_t i = 0; i < CAPACITY; ++i) EXPECT_TRUE(writer->push("line " + std::to_string(i)));
  EXPECT_FALSE(writer->push("one too many"));
  EXPECT_FALSE(writer->push("and another"));
  EXPECT_EQ(writer->dropped(), 2u);
  // A flush with a deadline gives up rather than hang.
  EXPECT_FALSE(writer->flush(std::chrono::steady_clock::now() + 10ms));

  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(writer->flush(std::chrono::steady_clock::now() + 60s));
  delete writer;  // closes the write end: the reader sees the end
  reader.join();
  ::close(fds[0]);

  std::string expected = big + "\n";
  for (std::size_t i = 0; i < CAPACITY; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

}  // namespace
}  // namespace vakri_telemetry::detail
