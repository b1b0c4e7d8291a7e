#include "application.h"

int main(int argc, char **argv)
{
    return application(argc, argv);
}
