#include "vakri_telemetry/lib.h"

#include <fcntl.h>
#include <pthread.h>

#include <mutex>
#include <system_error>
#include <vector>

#include "base/utf8.h"
#include "vakri_telemetry/config.h"
#include "vakri_telemetry/console.h"
#include "vakri_telemetry/dispatch.h"
#include "vakri_telemetry/file_writer.h"
#include "vakri_telemetry/otlp.h"
#include "vakri_telemetry/span_data.h"

namespace vakri_telemetry {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

namespace detail {
namespace {

// Installed once and never destroyed: threads still emitting while the
// process exits must not find it gone.
std::atomic<Dispatcher*> g_dispatcher{nullptr};

thread_local SpanData* t_current = nullptr;
thread_local std::uint64_t t_thread_number = 0;
std::atomic<std::uint64_t> g_thread_count{0};

std::uint64_t thread_number() {
  if (t_thread_number == 0) t_thread_number = g_thread_count.fetch_add(1) + 1;
  return t_thread_number;
}

// A child between fork and exec has no writer thread and may have inherited
// a held lock: it emits nothing.
void disable_in_child() { g_active.store(false, std::memory_order_relaxed); }

void set_field(std::vector<OwnedField>& fields, std::string_view name, const Value& value) {
  for (OwnedField& f : fields) {
    if (f.name == name) {
      f.value = OwnedValue(value);
      return;
    }
  }
  fields.push_back(OwnedField{std::string(name), OwnedValue(value)});
}

}  // namespace

OwnedValue::OwnedValue(const Value& v) : kind(v.kind()) {
  switch (kind) {
    case Value::Kind::Bool: b = v.as_bool(); break;
    case Value::Kind::Int: i = v.as_int(); break;
    case Value::Kind::Uint: u = v.as_uint(); break;
    case Value::Kind::Float: f = v.as_float(); break;
    case Value::Kind::Text:
      i = 0;
      text = std::string(v.as_text());
      break;
  }
}

Value OwnedValue::view() const {
  switch (kind) {
    case Value::Kind::Bool: return Value(b);
    case Value::Kind::Int: return Value(i);
    case Value::Kind::Uint: return Value(u);
    case Value::Kind::Float: return Value(f);
    case Value::Kind::Text: return Value(std::string_view(text));
  }
  return Value(false);
}

bool install(std::unique_ptr<Dispatcher> dispatcher) {
  Dispatcher* expected = nullptr;
  if (!g_dispatcher.compare_exchange_strong(expected, dispatcher.get(), std::memory_order_acq_rel))
    return false;
  for (Sink* s : dispatcher->sinks)
    if (s->wants_events_on_spans()) dispatcher->keep_events = true;
  dispatcher.release();
  static std::once_flag atfork;
  std::call_once(atfork, [] { pthread_atfork(nullptr, nullptr, disable_in_child); });
  g_active.store(true, std::memory_order_release);
  return true;
}

Dispatcher* installed() { return g_dispatcher.load(std::memory_order_acquire); }

void emit_event(Level level, std::string_view target, std::string_view message, Fields fields,
                SourceLocation where) {
  Dispatcher* d = installed();
  if (d == nullptr) return;
  EventView event{level, target, message, fields, where, std::chrono::system_clock::now(), t_current};
  for (Sink* s : d->sinks) s->on_event(event);
}

SpanData* open_span(Level level, std::string_view target, std::string_view name, Fields fields,
                    SourceLocation where) {
  Dispatcher* d = installed();
  if (d == nullptr) return nullptr;
  auto* span = new SpanData;
  span->level = level;
  span->target = std::string(target);
  span->name = std::string(name);
  span->fields.reserve(fields.size());
  for (const Field& f : fields) set_field(span->fields, f.name, f.value);
  span->where = where;
  span->start = std::chrono::system_clock::now();
  span->start_steady = std::chrono::steady_clock::now();
  span->thread_number = thread_number();
  span->keep_events = d->keep_events;
  span->parent = t_current;
  t_current = span;
  for (Sink* s : d->sinks) s->on_span_open(*span);
  return span;
}

void record(SpanData* span, std::string_view name, const Value& value) {
  set_field(span->fields, name, value);
  span->json_valid = false;
}

void close_span(SpanData* span) {
  // Normally the span is the top of this thread's stack; one closed out of
  // order is unlinked wherever it sits so that the stack stays sound.
  if (t_current == span) {
    t_current = span->parent;
  } else {
    for (SpanData* s = t_current; s != nullptr; s = s->parent) {
      if (s->parent == span) {
        s->parent = span->parent;
        break;
      }
    }
  }
  if (Dispatcher* d = installed())
    for (Sink* s : d->sinks) s->on_span_close(*span);
  delete span;
}

}  // namespace detail

namespace {

// How long the guard's release waits for queued trace-file lines. Local
// appends drain far faster; the bound only matters for a stuck file system.
constexpr auto FILE_FLUSH_BOUND = std::chrono::seconds(2);

void set_up(std::string_view default_service_name) {
  TelemetryConfig config = exporters_from_env(default_service_name);
  if (config.otlp_endpoint.empty() && !config.file && !config.console) return;

  auto dispatcher = std::make_unique<detail::Dispatcher>();
  dispatcher->config = config;

  if (config.file) {
    TraceFileLocation loc = trace_file_location(*config.file);
    std::error_code ec;
    std::filesystem::create_directories(loc.directory, ec);
    if (!ec) {
      std::filesystem::path file = loc.directory / loc.file_name;
      int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        auto* writer = new detail::FileWriter(fd);  // lives for the rest of the process
        dispatcher->file_writer = writer;
        dispatcher->owned.push_back(std::make_unique<detail::FileSink>(writer));
      }
    }
  }
  if (config.console) {
    const char* no_color = std::getenv("NO_COLOR");
    bool color = true;
    if (no_color != nullptr && *no_color != '\0' && base::is_valid_utf8(no_color)) color = false;
    dispatcher->owned.push_back(std::make_unique<detail::ConsoleSink>(color));
  }
  if (!config.otlp_endpoint.empty()) {
    // An endpoint no exporter can be built for leaves OTLP out, silently.
    // Last in line: it takes a closing span's data instead of copying it.
    if (auto provider = otlp::otlp_provider(config.otlp_endpoint, otlp::build_resource(config.service_name)))
      dispatcher->owned.push_back(std::move(provider));
  }
  for (auto& s : dispatcher->owned) dispatcher->sinks.push_back(s.get());
  if (dispatcher->sinks.empty()) return;
  detail::install(std::move(dispatcher));
}

}  // namespace

void TelemetryGuard::release() {
  if (!live_) return;
  live_ = false;
  detail::Dispatcher* d = detail::installed();
  if (d == nullptr) return;
  for (detail::Sink* s : d->sinks) {
    std::string err = s->shutdown();
    if (!err.empty()) debug("vakri_telemetry", "telemetry shutdown failed", {{"err", err}});
  }
  // Last, so that a shutdown failure reported just above reaches the file too.
  if (d->file_writer != nullptr)
    d->file_writer->flush(std::chrono::steady_clock::now() + FILE_FLUSH_BOUND);
}

TelemetryGuard init(std::string_view default_service_name) {
  static std::once_flag once;
  std::call_once(once, [&] { set_up(default_service_name); });
  return TelemetryGuard(true);
}

}  // namespace vakri_telemetry
