#include "desktop/startup.h"

int main(int argc, char** argv)
{
    return run_client(argc, argv);
}
