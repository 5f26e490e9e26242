/*
 * Hands what run_client returns to end_process, whose result becomes the exit status.
 */
#include "desktop/startup.h"
#include "platform/lifecycle.h"

int main(int argc, char** argv)
{
    return end_process(run_client(argc, argv));
}
