// A clean point store for the tests and fuzz harnesses of the object and application layers (link
// qelvar_teststore).
#pragma once

// Zeroes the value, time, flags, event counts and overflow marks of every point and the members and
// unsolicited enable of every class record.
void clear_store();
