// The trace line an operation emits as it returns, on every path after the point it is made.
#pragma once

#include "platform/trace.h"

namespace dk {

class ExitLine {
public:
    explicit ExitLine(const char* text) : text_(text) {}
    ~ExitLine() { _TraceMessage("%s", text_); }
    ExitLine(const ExitLine&) = delete;
    ExitLine& operator=(const ExitLine&) = delete;

private:
    const char* text_;
};

}  // namespace dk
