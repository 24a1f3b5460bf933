#include <unistd.h>

#include "main/main.h"

int main() {
    for (;;) sleep(10);
}
