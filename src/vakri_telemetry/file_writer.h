// The trace file's writer: emitting threads hand finished lines to a bounded
// queue and never wait for the disk; one worker thread appends them in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vakri_telemetry/span_data.h"

namespace vakri_telemetry::detail {

class FileWriter {
 public:
  static constexpr std::size_t QUEUE_CAPACITY = 128'000;

  // Takes ownership of `fd`, opened for appending. The worker runs until the
  // writer is destroyed (the process-wide writer never is).
  explicit FileWriter(int fd, std::size_t capacity = QUEUE_CAPACITY);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Queues one line (without newline). Never blocks on the file: when the
  // queue is full the line is dropped and counted.
  bool push(std::string line);

  // Waits until every line queued before the call is written, or until the
  // deadline. True when everything got out.
  bool flush(std::chrono::steady_clock::time_point deadline);

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // How long the worker lets lines gather after it was woken.
  static constexpr std::chrono::microseconds LINGER{500};

  void run();
  bool stop_requested();

  int fd_;
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable wake_;     // the worker waits here for lines
  std::condition_variable written_;  // flush waits here for progress
  std::vector<std::string> pending_;
  bool worker_idle_ = false;
  bool stop_ = false;
  std::uint64_t queued_total_ = 0;   // lines accepted, under mu_
  std::uint64_t done_total_ = 0;     // lines written or lost to a write error, under mu_
  std::atomic<std::uint64_t> dropped_{0};
  std::thread worker_;
};

class FileSink : public Sink {
 public:
  explicit FileSink(FileWriter* writer) : writer_(writer) {}
  void on_event(const EventView& event) override;

 private:
  FileWriter* writer_;
};

}  // namespace vakri_telemetry::detail
