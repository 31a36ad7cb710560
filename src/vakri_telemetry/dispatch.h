// The process-wide subscriber: the chosen exporters, installed once.
#pragma once

#include <memory>
#include <vector>

#include "vakri_telemetry/config.h"
#include "vakri_telemetry/span_data.h"

namespace vakri_telemetry::detail {

class FileWriter;

struct Dispatcher {
  TelemetryConfig config;
  std::vector<std::unique_ptr<Sink>> owned;
  std::vector<Sink*> sinks;
  FileWriter* file_writer = nullptr;  // when the trace file is written
  bool keep_events = false;           // some sink sends spans with their events
};

// Makes `dispatcher` the process-wide subscriber and turns telemetry on.
// False (and the dispatcher dropped) when one is installed already.
bool install(std::unique_ptr<Dispatcher> dispatcher);

Dispatcher* installed();

}  // namespace vakri_telemetry::detail
