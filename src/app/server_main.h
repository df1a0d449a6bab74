#pragma once

// The whole life of the server process on its main thread; returns the
// exit code.
int serverMain(int argc, char** argv);
