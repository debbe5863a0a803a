// What the protocol layer needs of the transport: write one output report
// from a length byte and the bytes that follow it.
#pragma once

#include <cstdint>

namespace kavrix {

class ReportWriter {
 public:
  virtual ~ReportWriter() = default;
  // pPayload[0] is the length byte; nLength counts it and what follows.
  // True when the report was written.
  virtual bool WriteHid(const std::uint8_t* pPayload, std::uint8_t nLength) = 0;
};

}  // namespace kavrix
