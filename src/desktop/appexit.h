#pragma once

#include <functional>

// Ends the application's event loop with a code (the entry point then decides what the process
// does). Tests replace it to see the code without ending their own loop.
void exit_application(int code);
void set_exit_handler(std::function<void(int)> handler);

// Runs the application's event loop and gives its code. A request to end that came before the
// loop ran (while a window being built ran a modal loop of its own) is not lost: its code is
// given at once.
int run_event_loop();

// Ends the program cleanly on SIGTERM and SIGINT, as a Quit does.
void install_quit_signal_handlers();
