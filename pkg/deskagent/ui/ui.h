// Folder ui/: what the person at the computer sees of the screen agent: the connection
// prompts (a modal question with a time limit) and the status menu, on the main loop
// (loop/mainloop.h), each behind an interface with a fake for tests and for sessions
// without a display.
#pragma once
