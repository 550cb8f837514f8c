#include "base/error_report.hpp"

#include <cstdio>

#include "base/stack_trace.hpp"

namespace tovrel {

namespace {

// Appends `text`, putting `indent` spaces after each of its line feeds.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') {
            out.append(indent, ' ');
        }
    }
}

}  // namespace

// The trace starts where this constructor returns to; from() and wrap() are always
// inlined, so that is the function that made the report.
ErrorReport::ErrorReport(std::string message, std::vector<std::string> causes)
    : m_message(std::move(message)),
      m_causes(std::move(causes)),
      m_stack_trace(capture_stack_trace(__builtin_return_address(0))) {}

std::string report_text(const ErrorReport& report) {
    return report_text(report.message(), report.causes(), report.stack_trace());
}

std::string report_text(std::string_view message, std::span<const std::string> causes,
                        const std::optional<std::string>& stack_trace) {
    std::string out(message);
    if (!causes.empty()) {
        out += "\n\nCaused by:";
    }
    for (std::size_t i = 0; i < causes.size(); ++i) {
        out.push_back('\n');
        if (causes.size() == 1) {
            out.append("    ");
            append_indented(out, causes[i], 4);
        } else {
            char number[32];
            std::snprintf(number, sizeof number, "%5zu: ", i);
            out.append(number);
            append_indented(out, causes[i], 7);
        }
    }
    if (stack_trace) {
        out += "\n\nStack backtrace:\n";
        out += *stack_trace;
    }
    return out;
}

}  // namespace tovrel
