// The server's log: start-up lines, server address lines and refused logins.
//
// Every line goes to the standard error stream with the date and time in front, and
// to the one listener that the server window installs to show it in its log box. The
// listener is called on the thread that logs (a worker, the listening thread or the
// window's own), so it must not block: the window hands the line to its own thread
// through a queued signal. Nothing that reaches the log may hold a password.
#pragma once

#include "engine/stdtp.h"

#include <functional>
#include <string>
#include <string_view>

using ServerLogListener = std::function<void(const std::string& line)>;

// Writes a line (UTF-8, without its line end) to the log.
void serverLog(const std::string& line);
// Writes a line that begins with its own date and time (the refused logins, which the
// window shows with theirs): the error stream gets it once, as it is.
void serverLogDated(const std::string& line);
// Installs the listener that receives every later line; an empty one removes it.
void setServerLogListener(ServerLogListener listener);

// Makes a read of the database file that the disk fails (a SIGBUS under the mapping)
// end the server with a line in its log, which names the file and says that the disk
// failed a read, instead of a silent death; nothing more is written to the file
// (engine/os.h, dbCatchReadFaults). The line goes to the error stream: the process ends
// at once, before any window could show it. Called once, before the database opens.
void catchDiskReadFaults();
// The line that a read fault of the database file at `path` writes, after its time.
std::string diskReadFaultText(const std::string& path);

// The local date and time of a stamp as the server's texts show it:
// "dd/MM/yyyy HH:mm:ss".
std::string dateTimeText(int4 stamp);
// The UTF-8 text with every control character (C0, DEL and C1) removed, so that a
// value a client sent cannot break or forge a line of the log.
std::string printableText(std::string_view text);
