// Export of spans to an OpenTelemetry collector over OTLP/HTTP with binary
// protobuf payloads, batched on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "vakri_telemetry/otlp_proto.h"
#include "vakri_telemetry/span_data.h"

namespace vakri_telemetry::otlp {

inline constexpr std::string_view SCOPE_NAME = "vakri.telemetry";
inline constexpr std::string_view SERVICE_VERSION = "0.2.0";
inline constexpr std::string_view SDK_LANGUAGE = "cpp";

// The exporter's and the batching's settings; from_env applies the standard
// OTEL_EXPORTER_OTLP_* and OTEL_BSP_* variables to the defaults.
struct Settings {
  std::chrono::milliseconds export_timeout{10'000};  // one request; also bounds shutdown
  std::chrono::milliseconds schedule_delay{5'000};   // longest a finished span waits
  std::size_t max_queue = 2048;                      // finished spans waiting; more are dropped
  std::size_t max_batch = 512;                       // spans per request
  std::size_t max_events = 128;                      // per span
  std::size_t max_attributes = 128;                  // per span
  std::vector<std::pair<std::string, std::string>> headers;
  bool gzip = false;  // compression "gzip" chosen

  static Settings from_env();
};

// The resource of every exported span: the defaults (SDK name, language and
// version; OTEL_RESOURCE_ATTRIBUTES; OTEL_SERVICE_NAME) with service.name,
// service.namespace, service.version and telemetry.sdk.language set on top.
Attributes build_resource(std::string_view service_name);

// The trace provider: receives spans as they open, gain events and close,
// and exports them in batches.
class Provider : public detail::Sink {
 public:
  ~Provider() override;
  void on_event(const detail::EventView& event) override;
  void on_span_open(detail::SpanData& span) override;
  void on_span_close(detail::SpanData& span) override;
  bool wants_events_on_spans() const override { return true; }
  // Sends what is still queued, then stops. Never takes much longer than
  // the export time-out; an error text when something could not be sent.
  std::string shutdown() override;

  const std::string& url() const;
  const Attributes& resource() const;

 private:
  friend std::unique_ptr<Provider> otlp_provider(std::string_view endpoint, Attributes resource,
                                                 Settings settings);
  struct Impl;
  explicit Provider(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the export thread, which may outlive a timed-out shutdown
};

// Null when no exporter can be built for the endpoint (not an http or https
// URL with a host).
std::unique_ptr<Provider> otlp_provider(std::string_view endpoint, Attributes resource,
                                        Settings settings = Settings::from_env());

}  // namespace vakri_telemetry::otlp
