/*
 * Entry point that hands the arguments to serverMain and returns its result as the exit status.
 */
#include "foundation/server_main.h"

int main(int argc, char** argv)
{
    return serverMain(argc, argv);
}
