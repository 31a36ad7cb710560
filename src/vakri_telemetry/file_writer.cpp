#include "vakri_telemetry/file_writer.h"

#include <unistd.h>

#include <cerrno>

#include "vakri_telemetry/json_line.h"

namespace vakri_telemetry::detail {

FileWriter::FileWriter(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
  pending_.reserve(1024);
  worker_ = std::thread([this] { run(); });
}

FileWriter::~FileWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
  ::close(fd_);
}

bool FileWriter::push(std::string line) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (pending_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    pending_.push_back(std::move(line));
    ++queued_total_;
    // Only a sleeping worker needs the (system-call) wake-up.
    if (worker_idle_) {
      worker_idle_ = false;
      wake = true;
    }
  }
  if (wake) wake_.notify_one();
  return true;
}

bool FileWriter::stop_requested() {
  std::lock_guard lock(mu_);
  return stop_;
}

bool FileWriter::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  std::uint64_t target = queued_total_;
  return written_.wait_until(lock, deadline, [&] { return done_total_ >= target; });
}

void FileWriter::run() {
  std::vector<std::string> batch;
  std::string buffer;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      while (pending_.empty() && !stop_) {
        worker_idle_ = true;
        wake_.wait(lock);
      }
      if (pending_.empty() && stop_) return;
      worker_idle_ = false;
    }
    // Let a burst gather before writing it: emitters only pay for a wake-up
    // when they find the worker asleep, so this bounds those to about one
    // per linger period instead of one per line.
    if (!stop_requested()) std::this_thread::sleep_for(LINGER);
    {
      std::lock_guard lock(mu_);
      batch.swap(pending_);
    }
    buffer.clear();
    for (std::string& line : batch) {
      buffer.append(line);
      buffer.push_back('\n');
    }
    // One append per batch keeps each line whole even when another process
    // (a nested run of the program) appends to the same file.
    const char* p = buffer.data();
    std::size_t left = buffer.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // disk full or similar: these lines are lost
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    std::size_t count = batch.size();
    batch.clear();
    {
      std::lock_guard lock(mu_);
      done_total_ += count;
    }
    written_.notify_all();
  }
}

void FileSink::on_event(const EventView& event) { writer_->push(format_json_line(event)); }


}  // namespace vakri_telemetry::detail
