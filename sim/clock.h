/* The clock shim of the simulated router (clock.c), shared by the launcher and the shim in C. */
#ifndef SIM_CLOCK_H
#define SIM_CLOCK_H

/* The environment variable through which the launcher names the offset file to the shim. */
#define SIM_CLOCK_ENV "QELVAR_SIM_CLOCK"
/* The offset file in the state directory: the wall clock's offset in seconds, a decimal number. */
#define SIM_CLOCK_OFFSET "clock/offset"

#endif
