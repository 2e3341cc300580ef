// Where the stand-in host keeps the logging service whose `err` the driver
// imports: in the program itself (PALVEX.EXE form, host_in_exe.cpp) or in
// palvex.dll beside it (PALVEX.DLL form, host_in_dll.cpp).
#pragma once

#include <string>

#include <tavro/host.hpp>

// Makes the logging service ready before the driver is loaded. False after
// saying why on standard error.
bool StartHostLog(const tavro::host::LogOptions& options);

// The path of `file` in the folder of the running program.
std::string BesideThisProgram(const char* file);
