/* fwconf batch: the write commands of the tool read from standard input,
 * one transaction per configuration directory. */
#ifndef FWCONF_TOOLS_BATCH_H
#define FWCONF_TOOLS_BATCH_H

/* The grammar, for the tool's help text. */
extern const char BATCH_HELP[];

/* Runs "fwconf batch" with the ARGC operands ARGV after the word "batch".
   Returns the exit status: 0 when every file committed (or, with -n, every
   line checked), 3 when the failure was an expect that did not hold, 1
   when a line or a file failed, 2 for a usage error.
   CONFDIR (null for /etc/config) is the directory of the packages that
   lines naming a package change, and of the wireless file. */
int fwconf_batch(int argc, char **argv, const char *confdir);

#endif
