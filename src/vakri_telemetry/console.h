// Human-readable event lines on standard output.
#pragma once

#include <string>

#include "vakri_telemetry/span_data.h"

namespace vakri_telemetry::detail {

// "<time> <LEVEL> <span>{k=v}:<span>{..}: <target>: <message> k=v ...", with
// ANSI colours when `color` is set. No trailing newline.
std::string format_console_line(const EventView& event, bool color);

class ConsoleSink : public Sink {
 public:
  explicit ConsoleSink(bool color) : color_(color) {}
  void on_event(const EventView& event) override;

 private:
  bool color_;
};

}  // namespace vakri_telemetry::detail
