// The desktop front end, run on the main thread when the server is not
// headless.
#pragma once

// Runs the front end until its window closes. Returns false when the GUI
// toolkit could not start (no display); main then goes on to stop the
// server.
bool runFrontEnd();
