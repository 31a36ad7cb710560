/*
 * Exports closed spans as OTLP/HTTP protobuf requests, configured from the standard OTEL_*
 * environment variables. Settings::from_env and build_resource read the environment; otlp_provider
 * checks the URL and starts a detached export thread that shares Provider::Impl with the Provider
 * through a shared_ptr. The span hooks fill in ids and the thread name when a span opens, buffer
 * events inside their span, and on close move the span's data into a bounded queue under the
 * mutex. The thread drains that queue in batches when a batch fills or the schedule delay passes,
 * converting and sending outside the lock. Shutdown sets a deadline, wakes the thread and waits
 * for it to drain what is left.
 */
#include "vakri_telemetry/otlp.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <zlib.h>

#include "base/crypto.h"
#include "base/http.h"
#include "base/utf8.h"
#include "vakri_telemetry/config.h"

namespace vakri_telemetry::otlp {
namespace {

using Clock = std::chrono::steady_clock;

// Unset variables and values that are not valid UTF-8 both count as absent, so callers fall back
// to their defaults.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !base::is_valid_utf8(v)) return std::nullopt;
  return std::string_view(v);
}

// Only spaces and tabs are trimmed, from both ends; an all-blank value becomes empty.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> env_number(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  std::string_view t = trim_ascii(*v);
  // At most 18 digits keeps the result below 10^18, so n * 10 cannot overflow uint64. Signs,
  // decimals and inner spaces reject the whole value: " 42 " gives 42, "4 2" gives nothing.
  if (t.empty() || t.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The first of the signal-specific and the general variable that is set.
std::optional<std::uint64_t> env_number(const char* specific, const char* general) {
  if (auto n = env_number(specific)) return n;
  return env_number(general);
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' decodes only when two hex digits follow it, e.g. "a%2Cb" gives "a,b"; a malformed
    // escape such as "%zz" or a trailing "%4" is copied as is.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// "k1=v1,k2=v2" with percent-encoded values, as the OTEL_* list variables
// write them. Entries without "=" or with an empty key are skipped.
std::vector<std::pair<std::string, std::string>> parse_list(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  // Using <= lets the entry after the last comma, or an empty text, be looked at once; i = j + 1
  // then passes the end. Example: " k = v%20x ,bad, =y" gives the single pair ("k", "v x").
  while (i <= text.size()) {
    std::size_t j = text.find(',', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view entry = text.substr(i, j - i);
    std::size_t eq = entry.find('=');
    if (eq != std::string_view::npos) {
      // Key and value are trimmed before decoding, so encoded spaces at their edges survive.
      std::string key = percent_decode(trim_ascii(entry.substr(0, eq)));
      if (!key.empty()) out.emplace_back(std::move(key), percent_decode(trim_ascii(entry.substr(eq + 1))));
    }
    i = j + 1;
  }
  return out;
}

bool is_usable_url(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(url[k])) != prefix[k]) return false;
    return true;
  };
  std::size_t rest;
  if (starts("http://")) rest = 7;
  else if (starts("https://")) rest = 8;
  else return false;
  std::string_view authority = url.substr(rest, url.find_first_of("/?#", rest) - rest);
  if (authority.empty()) return false;
  // Any space, control character or backslash in the authority makes the URL unusable.
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\') return false;
  return true;
}

// The gzip form of `data`, or nothing when zlib fails (then sent as is).
std::optional<std::string> gzip(const std::string& data) {
  z_stream zs{};
  // Window bits 15 + 16 ask zlib for a gzip header and trailer instead of a zlib stream.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  // deflateBound sizes the buffer so that one Z_FINISH call can hold the whole output; any result
  // other than Z_STREAM_END is treated as a failure.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Span and trace ids need to be unique, not secret: a per-thread generator
// seeded from the system's random source.
void random_id(std::uint8_t* out, std::size_t n) {
  // Built once per thread from eight random bytes, read big-endian into the seed.
  thread_local std::mt19937_64 gen = [] {
    std::uint8_t seed[8];
    base::crypto::random_bytes(seed);
    std::uint64_t s = 0;
    for (std::uint8_t b : seed) s = (s << 8) | b;
    return std::mt19937_64(s);
  }();
  // Each 64-bit draw supplies up to eight bytes, lowest byte first: a 16-byte trace id takes two
  // draws, an 8-byte span id one.
  for (std::size_t k = 0; k < n; k += 8) {
    std::uint64_t r = gen();
    for (std::size_t b = 0; b < 8 && k + b < n; ++b) out[k + b] = static_cast<std::uint8_t>(r >> (8 * b));
  }
}

const std::string& thread_name() {
  // Read once per thread and cached; a failed lookup leaves the name empty, and to_finished then
  // leaves out the thread.name attribute.
  thread_local std::string name = [] {
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

void add_location(Attributes& attrs, SourceLocation where, std::string_view target) {
  set_attribute(attrs, "code.file.path", AnyValue::string(where.file));
  set_attribute(attrs, "code.module.name", AnyValue::string(std::string(target)));
  set_attribute(attrs, "code.line.number", AnyValue::integer(static_cast<std::int64_t>(where.line)));
}

}  // namespace

Settings Settings::from_env() {
  Settings s;
  // Zero would mean "no limit" to the transfer and so an unbounded exit;
  // it keeps the default instead.
  if (auto n = env_number("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT"); n && *n > 0)
    s.export_timeout = std::chrono::milliseconds(*n);
  // The batch processor's timeout can only lower the transfer timeout: 10000 from the exporter
  // variable and 3000 here give 3000.
  if (auto n = env_number("OTEL_BSP_EXPORT_TIMEOUT"); n && *n > 0)
    s.export_timeout = std::min(s.export_timeout, std::chrono::milliseconds(*n));
  // Zero is accepted for the delay, unlike the limits below, where zero keeps the default.
  if (auto n = env_number("OTEL_BSP_SCHEDULE_DELAY")) s.schedule_delay = std::chrono::milliseconds(*n);
  if (auto n = env_number("OTEL_BSP_MAX_QUEUE_SIZE"); n && *n > 0) s.max_queue = *n;
  if (auto n = env_number("OTEL_BSP_MAX_EXPORT_BATCH_SIZE"); n && *n > 0) s.max_batch = *n;
  // A batch never exceeds the queue: a max queue of 100 with a batch size of 512 gives batches of
  // 100.
  s.max_batch = std::min(s.max_batch, s.max_queue);
  if (auto n = env_number("OTEL_SPAN_EVENT_COUNT_LIMIT")) s.max_events = *n;
  if (auto n = env_number("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT")) s.max_attributes = *n;
  auto headers = env_text("OTEL_EXPORTER_OTLP_TRACES_HEADERS");
  // The traces-specific variable wins whenever it is set, even to an empty list.
  if (!headers) headers = env_text("OTEL_EXPORTER_OTLP_HEADERS");
  if (headers) s.headers = parse_list(*headers);
  auto compression = env_text("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION");
  if (!compression) compression = env_text("OTEL_EXPORTER_OTLP_COMPRESSION");
  // Only the exact word gzip, after trimming, turns compression on; any other value sends bodies
  // uncompressed.
  s.gzip = compression && trim_ascii(*compression) == "gzip";
  return s;
}

Attributes build_resource(std::string_view service_name) {
  Attributes attrs;
  set_attribute(attrs, "telemetry.sdk.name", AnyValue::string("vakri_telemetry"));
  set_attribute(attrs, "telemetry.sdk.language", AnyValue::string(std::string(SDK_LANGUAGE)));
  set_attribute(attrs, "telemetry.sdk.version", AnyValue::string(std::string(SERVICE_VERSION)));
  // Entries from OTEL_RESOURCE_ATTRIBUTES are written first, and the fixed service and SDK keys
  // after them.
  if (auto v = env_text("OTEL_RESOURCE_ATTRIBUTES"))
    for (auto& [k, val] : parse_list(*v)) set_attribute(attrs, k, AnyValue::string(std::move(val)));
  if (auto v = env_text("OTEL_SERVICE_NAME"); v && !trim_ascii(*v).empty())
    set_attribute(attrs, "service.name", AnyValue::string(std::string(*v)));
  set_attribute(attrs, "service.name", AnyValue::string(std::string(service_name)));
  set_attribute(attrs, "service.namespace", AnyValue::string("vakri"));
  set_attribute(attrs, "service.version", AnyValue::string(std::string(SERVICE_VERSION)));
  set_attribute(attrs, "telemetry.sdk.language", AnyValue::string(std::string(SDK_LANGUAGE)));
  return attrs;
}

// A span as queued: its data moved out of the emitting thread, plus the end time and busy duration
// taken at close.
struct Closed {
  detail::SpanData data;
  std::uint64_t end_unix_nano = 0;
  std::int64_t busy_ns = 0;
};

FinishedSpan to_finished(Closed& c, const Settings& settings);

struct Provider::Impl {
  std::string url;
  Attributes resource;
  Settings settings;

  // Guards the queue, both flags, deadline, final_error and dropped.
  std::mutex mu;
  std::condition_variable wake;      // the export thread waits here
  std::condition_variable finished;  // shutdown waits here
  std::deque<Closed> queue;
  bool shutting_down = false;
  bool done = false;
  Clock::time_point deadline;        // of the shutdown
  std::string final_error;
  // Counts spans refused because the queue was full.
  std::uint64_t dropped = 0;

  // One request; the error text when it did not get a 2xx answer.
  std::string send(std::vector<Closed>& closed, std::chrono::milliseconds timeout) {
    std::vector<FinishedSpan> batch;
    batch.reserve(closed.size());
    for (Closed& c : closed) batch.push_back(to_finished(c, settings));
    // Conversion consumes each Closed, so the vector is cleared and the caller's batch is empty
    // afterwards.
    closed.clear();
    base::http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = settings.headers;
    req.headers.emplace_back("Content-Type", "application/x-protobuf");
    req.body = encode_export_request(resource, SCOPE_NAME, batch);
    // If gzip fails, the body goes uncompressed and no Content-Encoding header is added.
    if (settings.gzip) {
      if (auto packed = gzip(*req.body)) {
        req.body = std::move(*packed);
        req.headers.emplace_back("Content-Encoding", "gzip");
      }
    }
    req.timeout = timeout;
    // The same bound covers connecting and the whole transfer; responses are read up to 1 MiB (1
    // << 20 bytes).
    req.connect_timeout = timeout;
    req.max_response_bytes = 1 << 20;
    auto res = base::http::send(req);
    // Transport errors and non-2xx statuses become ExportFailed text; an empty string means
    // success.
    if (!res) return fmt::format("ExportFailed({:?})", res.error().to_string());
    if (res->status < 200 || res->status > 299)
      return fmt::format("ExportFailed(\"HTTP status {}\")", res->status);
    return {};
  }

  void run() {
    std::unique_lock lock(mu);
    // When the next timed export is due.
    auto next = Clock::now() + settings.schedule_delay;
    while (!shutting_down) {
      wake.wait_until(lock, next, [&] { return shutting_down || queue.size() >= settings.max_batch; });
      if (shutting_down) break;
      // A wake with neither a full batch nor the due time reached goes back to waiting with the
      // same next.
      if (queue.size() < settings.max_batch && Clock::now() < next) continue;
      if (!queue.empty()) {
        std::vector<Closed> batch = take_batch();
        // The lock is released during the request so that closing spans can keep queueing.
        lock.unlock();
        send(batch, settings.export_timeout);  // failures while running only lose these spans
        lock.lock();
      }
      next = Clock::now() + settings.schedule_delay;
    }
    // Shutdown: whatever is left, within what remains of the bound.
    std::string error;
    while (!queue.empty()) {
      // Each batch gets only the time left before the shutdown deadline, capped by the export
      // timeout; under 1 ms left ends with Timeout and drops the rest.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left < std::chrono::milliseconds(1)) {
        error = "Timeout";
        break;
      }
      std::vector<Closed> batch = take_batch();
      lock.unlock();
      std::string e = send(batch, std::min(left, settings.export_timeout));
      lock.lock();
      // Only the first error is reported; later batches are still tried.
      if (!e.empty() && error.empty()) error = e;
    }
    // Setting done and notifying while still holding the lock pairs with shutdown's predicate
    // wait.
    queue.clear();
    final_error = error;
    done = true;
    finished.notify_all();
  }

  // Under the lock: moves only; the conversion happens in send().
  std::vector<Closed> take_batch() {
    std::vector<Closed> batch;
    // Takes up to max_batch spans from the front, oldest first.
    std::size_t n = std::min(queue.size(), settings.max_batch);
    batch.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    return batch;
  }
};

Provider::Provider(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
  // The detached thread holds its own shared_ptr, so Impl outlives the Provider if shutdown gives
  // up waiting.
  std::thread([impl = impl_] { impl->run(); }).detach();
}

// Destruction blocks until the queue is drained or shutdown's bound passes.
Provider::~Provider() { shutdown(); }

const std::string& Provider::url() const { return impl_->url; }
const Attributes& Provider::resource() const { return impl_->resource; }

void Provider::on_span_open(detail::SpanData& span) {
  // A child joins its parent's trace and records the parent's span id; a root starts a new trace.
  // Every span gets a fresh span id.
  if (span.parent != nullptr) {
    std::copy(std::begin(span.parent->trace_id), std::end(span.parent->trace_id), span.trace_id);
    std::copy(std::begin(span.parent->span_id), std::end(span.parent->span_id), span.parent_span_id);
  } else {
    random_id(span.trace_id, sizeof span.trace_id);
  }
  random_id(span.span_id, sizeof span.span_id);
  span.thread_name = thread_name();
}

void Provider::on_event(const detail::EventView& event) {
  // Events outside every span have no span to travel in.
  detail::SpanData* span = event.span;
  if (span == nullptr || !span->keep_events) return;
  // Events past max_events are only counted; to_finished reports the count as dropped events.
  if (span->events.size() >= impl_->settings.max_events) {
    ++span->dropped_events;
    return;
  }
  // The event's text and fields are copied into owned strings, since the span keeps them until
  // export.
  detail::OwnedEvent e{event.level, std::string(event.target), std::string(event.message), {}, event.where,
                       event.time};
  e.fields.reserve(event.fields.size());
  for (const Field& f : event.fields)
    e.fields.push_back(detail::OwnedField{std::string(f.name), detail::OwnedValue(f.value)});
  span->events.push_back(std::move(e));
}

// The protocol form of a closed span; runs on the export thread so that the
// emitting thread only moves the span's data into the queue.
FinishedSpan to_finished(Closed& c, const Settings& settings) {
  detail::SpanData& span = c.data;
  FinishedSpan out;
  std::copy(std::begin(span.trace_id), std::end(span.trace_id), out.trace_id);
  std::copy(std::begin(span.span_id), std::end(span.span_id), out.span_id);
  std::copy(std::begin(span.parent_span_id), std::end(span.parent_span_id), out.parent_span_id);
  out.name = std::move(span.name);
  out.start_unix_nano = unix_nanos(span.start);
  out.end_unix_nano = c.end_unix_nano;
  // The limit applies to the span's own fields only; location, thread, target and timing
  // attributes are added after it regardless.
  for (const detail::OwnedField& f : span.fields) {
    if (out.attributes.size() >= settings.max_attributes) break;
    set_attribute(out.attributes, f.name, AnyValue::from(f.value.view()));
  }
  add_location(out.attributes, span.where, span.target);
  set_attribute(out.attributes, "thread.id", AnyValue::integer(static_cast<std::int64_t>(span.thread_number)));
  if (!span.thread_name.empty()) set_attribute(out.attributes, "thread.name", AnyValue::string(span.thread_name));
  set_attribute(out.attributes, "target", AnyValue::string(span.target));
  // A span is entered for its whole life here, so all of it is busy time.
  set_attribute(out.attributes, "busy_ns", AnyValue::integer(c.busy_ns));
  set_attribute(out.attributes, "idle_ns", AnyValue::integer(0));
  out.events.reserve(span.events.size());
  for (detail::OwnedEvent& e : span.events) {
    SpanEvent ev;
    ev.time_unix_nano = unix_nanos(e.time);
    ev.name = std::move(e.message);
    for (const detail::OwnedField& f : e.fields) set_attribute(ev.attributes, f.name, AnyValue::from(f.value.view()));
    set_attribute(ev.attributes, "level", AnyValue::string(std::string(level_name(e.level))));
    set_attribute(ev.attributes, "target", AnyValue::string(e.target));
    add_location(ev.attributes, e.where, e.target);
    out.events.push_back(std::move(ev));
  }
  out.dropped_events = span.dropped_events;
  return out;
}

void Provider::on_span_close(detail::SpanData& span) {
  Closed c;
  // Both times are taken before locking; busy_ns uses the steady clock, so changes to the wall
  // clock cannot skew it.
  c.end_unix_nano = unix_nanos(std::chrono::system_clock::now());
  c.busy_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - span.start_steady).count();
  Impl& impl = *impl_;
  bool wake = false;
  {
    std::lock_guard lock(impl.mu);
    if (impl.shutting_down) return;  // spans that end after shutdown are not exported
    // A full queue refuses the span and counts it; the span's data then stays with the caller.
    if (impl.queue.size() >= impl.settings.max_queue) {
      ++impl.dropped;
      return;
    }
    // Taken, not copied: the span is deleted right after its sinks saw it
    // close, and this sink is the last to see it.
    c.data = std::move(span);
    impl.queue.push_back(std::move(c));
    // The export thread is woken early only when a full batch is waiting; otherwise it sends at
    // its next scheduled time.
    wake = impl.queue.size() >= impl.settings.max_batch;
  }
  if (wake) impl.wake.notify_one();
}

std::string Provider::shutdown() {
  Impl& impl = *impl_;
  std::unique_lock lock(impl.mu);
  // Only the first call starts the shutdown; later calls, including the destructor's, return an
  // empty string at once.
  if (impl.shutting_down) return {};
  impl.shutting_down = true;
  impl.deadline = Clock::now() + impl.settings.export_timeout;
  impl.wake.notify_one();
  // A little past the bound, in case the transfer overruns its own limit;
  // beyond that the thread is left to finish on its own.
  if (!impl.finished.wait_until(lock, impl.deadline + std::chrono::milliseconds(500), [&] { return impl.done; }))
    return "Timeout";
  // Empty when every remaining batch got a 2xx answer.
  return impl.final_error;
}

std::unique_ptr<Provider> otlp_provider(std::string_view endpoint, Attributes resource, Settings settings) {
  std::string url = otlp_traces_url(endpoint);
  // A null result means no provider and no export thread; the thread starts only in Provider's
  // constructor.
  if (!is_usable_url(url)) return nullptr;
  auto impl = std::make_shared<Provider::Impl>();
  impl->url = std::move(url);
  impl->resource = std::move(resource);
  impl->settings = std::move(settings);
  return std::unique_ptr<Provider>(new Provider(std::move(impl)));
}

}  // namespace vakri_telemetry::otlp
