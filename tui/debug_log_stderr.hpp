#pragma once

#include <atomic>
#include <thread>

namespace ambrel::tui {

// Connector diagnostics go to standard error, which is the screen while the dashboard runs.
// For the lifetime of this object a standard error that is a terminal is a pipe instead,
// whose lines a thread hands to the debug log (dropped when none is open), so no stray line
// tears the picture and broker text in them passes the debug log's control filter. The
// destructor puts the terminal back and forwards what is still in the pipe.
class StderrToDebugLog {
public:
    StderrToDebugLog();
    ~StderrToDebugLog();
    StderrToDebugLog(const StderrToDebugLog&) = delete;
    StderrToDebugLog& operator=(const StderrToDebugLog&) = delete;

private:
    int m_saved = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
};

}  // namespace ambrel::tui
