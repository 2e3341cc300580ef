// The log lines of the initialisation file, as the driver writes them.
#pragma once

#include <string>

#include "testsupport/module_fixture.h"

namespace tavro::test::init {

inline LogLine NoFile() { return {32, "TAVRO> ColdStart() Warning, no initfile found"}; }
inline LogLine Default() { return {32, "TAVRO> ReadInitFile() default plc = PS32 used"}; }
inline LogLine Ps32(unsigned kov) { return {32, "TAVRO> KOV " + std::to_string(kov) + " is PS32 plc"}; }
inline LogLine Ps306(unsigned kov) { return {32, "TAVRO> KOV " + std::to_string(kov) + " is PS306 or PS316 plc"}; }
inline LogLine OtherKov(int given, int in_line) {
  return {8, "TAVRO> current KOV " + std::to_string(given) + " != given number " + std::to_string(in_line)};
}
inline LogLine IllegalLine(unsigned line, const std::string& file) {
  return {32, "TAVRO> ReadIntFile() illegal line " + std::to_string(line) + " in '" + file + "'"};
}
inline LogLine IllegalType(unsigned line, const std::string& file) {
  return {32, "TAVRO> ReadInitFile()  illegal PLC type line " + std::to_string(line) + " in '" + file + "'"};
}

}  // namespace tavro::test::init
