#pragma once

#include <functional>

// Ends the application's event loop with a code (the entry point then decides what the process
// does). Tests replace it to see the code without ending their own loop.
void exit_application(int code);
void set_exit_handler(std::function<void(int)> handler);
