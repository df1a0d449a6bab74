/*
 * Calls keepFreedMemory before anything else, then returns serverMain's exit code as the
 * process's.
 */
#include "app/server_main.h"
#include "foundation/freed_memory.h"

int main(int argc, char** argv)
{
    keepFreedMemory();
    return serverMain(argc, argv);
}
