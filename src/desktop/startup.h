#pragma once

// The whole life of the program: foundation, single-instance test, the control panel and the event
// loop, and the relaunch after a logout. Returns the process's exit status.
int run_client(int argc, char** argv);
