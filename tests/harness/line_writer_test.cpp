/*
 * These tests run the writer against a real pipe and compare the lines that come out with those
 * put in. Delays of an hour rule out the timer as the cause of a write, while delays of 1 ms let
 * it take part. Where the output may outgrow the pipe, a second thread reads until the writing end
 * is closed.
 */
#include "line_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace parlaneo::harness {
namespace {

using namespace std::chrono_literals;

// A pipe whose reading end is read line by line.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int in() const { return fds_[1]; }
  void close_in() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  // The next whole line, waiting for it; empty at the end of the pipe.
  std::string line() {
    for (;;) {
      if (auto end = buffered_.find('\n'); end != std::string::npos) {
        std::string out = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return out;
      }
      char chunk[4096];
      const ssize_t n = ::read(fds_[0], chunk, sizeof chunk);
      // End of pipe and a read error both end here, and an unfinished last line is dropped.
      if (n <= 0) return {};
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fds_[2] = {-1, -1};
  std::string buffered_;
};

TEST(LineWriter, ALineThatMayNotWaitGoesOutAtOnceAfterTheGatheredOnes) {
  // Declared before the writer and so destroyed after it: the writer's destructor still flushes to
  // this descriptor.
  Pipe pipe;
  // Gathered lines would wait an hour on their own.
  LineWriter out(pipe.in(), 1h);
  out.write("progress 1", true);
  out.write("progress 2", true);
  out.write("complete", false);
  EXPECT_EQ(pipe.line(), "progress 1");
  EXPECT_EQ(pipe.line(), "progress 2");
  EXPECT_EQ(pipe.line(), "complete");
}

TEST(LineWriter, GatheredLinesGoOutWithinTheDelayOnTheirOwn) {
  Pipe pipe;
  LineWriter out(pipe.in(), 1ms);
  out.write("progress 1", true);
  EXPECT_EQ(pipe.line(), "progress 1");
  // Reading "progress 1" shows that its flush has already cleared waiting_, so this line starts a
  // new deadline and needs a second round of run().
  out.write("progress 2", true);
  out.write("progress 3", true);
  EXPECT_EQ(pipe.line(), "progress 2");
  EXPECT_EQ(pipe.line(), "progress 3");
}

TEST(LineWriter, GatheredLinesAreWrittenWhenTheWriterGoes) {
  Pipe pipe;
  std::vector<std::string> lines;
  // The destructor's write blocks until the pipe is drained, so reading only afterwards on this
  // thread would hang. An empty line would end the loop like the end of the pipe, so none is
  // written.
  std::thread reader([&] {
    for (std::string l = pipe.line(); !l.empty(); l = pipe.line()) lines.push_back(l);
  });
  {
    LineWriter out(pipe.in(), 1h);
    out.write("progress", true);
    out.write(std::string(70'000, 'x'), true);  // more than a pipe holds at once
  }
  // The reader sees the end only once the writing end is closed, so this comes after the writer's
  // last flush and before the join.
  pipe.close_in();
  reader.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"progress", std::string(70'000, 'x')}));
}

TEST(LineWriter, LinesOfManyThreadsStayWholeAndInEachThreadsOrder) {
  Pipe pipe;
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::string> lines;
  std::thread reader([&] {
    for (std::string l = pipe.line(); !l.empty(); l = pipe.line()) lines.push_back(l);
  });
  {
    LineWriter out(pipe.in(), 1ms);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&out, t] {
        for (int i = 0; i < kLines; ++i)
          out.write(std::to_string(t) + " " + std::to_string(i), i % 100 != 99);
      });
    }
    for (auto& w : writers) w.join();
  }
  pipe.close_in();
  reader.join();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // next[t] is the number expected from thread t; threads may interleave freely, but a lost,
  // repeated or reordered line breaks its count.
  std::vector<int> next(kThreads, 0);
  for (const std::string& l : lines) {
    const int t = std::stoi(l.substr(0, l.find(' ')));
    const int i = std::stoi(l.substr(l.find(' ') + 1));
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
}

}  // namespace
}  // namespace parlaneo::harness
