// ProjectInfo: the program's name and version, shown wherever the program names itself.
#pragma once

namespace ProjectInfo {

inline constexpr const char* programName = "duplia";
inline constexpr const char* programVersion = "2.17.1";
inline constexpr const char* programMajorVersion = "2.17";

}  // namespace ProjectInfo
