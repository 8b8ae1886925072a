#pragma once
// Crash points: the places between two durable steps of a fax where the crash-window tests kill
// the fax client, to show that a restart loses nothing and does nothing twice.
//
// Debug builds only (CVFAX_CRASH_POINTS). When the environment variable CVFAX_CRASH_AT names a
// point ("after-submit"), or a point and its pass ("after-submit#2": the second time the process
// gets there), the process kills itself with SIGKILL at that point. Release builds compile every
// crash point away.
namespace kivo::faxclient {

#ifdef CVFAX_CRASH_POINTS
void CrashPoint(const char* Name);
#else
inline void CrashPoint(const char*) {}
#endif

}  // namespace kivo::faxclient
