/*
 * Runs the program with HandleConnection and ends it through Exit.
 */
#include "app/connection.h"
#include "app/program.h"

int main(int argc, char** argv) { app::Exit(app::Run(argc, argv, app::HandleConnection)); }
