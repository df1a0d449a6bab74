// The desktop front end, run on the main thread when the server is not
// headless.
#pragma once

// Starts the GUI toolkit without showing anything. Call it before the
// server starts its threads: the toolkit sets environment variables while it
// starts, and a thread reading the environment meanwhile (the DNS-SD
// library does) can crash. Returns false when it could not start (no
// display), logged once; runFrontEnd then returns false too.
bool startFrontEndToolkit();

// Runs the front end until its window closes, starting the toolkit first
// unless that was done. Returns false when the GUI toolkit could not start;
// main then goes on to stop the server.
bool runFrontEnd();
