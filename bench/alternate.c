/* Runs commands in turn, round after round, each round in its own shuffled
 * order, so that a slow moment of the machine hits every contender alike;
 * prints per command the median wall time, its quartiles and extremes in
 * microseconds, the median peak resident memory in KiB, and the median over
 * the rounds of its time divided by the time of the command named REF in the
 * same round (paired, so that the machine's slow and fast phases cancel),
 * then the same for a second reference, REF2.
 *
 *   alternate ROUNDS DIR REF,REF2 SITUATION NAME OUTPUT COMMAND [ARG...] ';' ...
 *
 * SITUATION is what each command finds at its OUTPUT, made before the clock
 * starts: "again", its own output of the round before; "new", nothing;
 * "over:FILE", a copy of FILE (another image's output). Commands run in
 * DIR with standard output and error on /dev/null; each ends at a lone ";",
 * so that its words may hold blanks. A command that fails stops the bench. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_COMMANDS 8
#define MAX_ROUNDS 1000

static double wall[MAX_COMMANDS][MAX_ROUNDS];
static double rss[MAX_COMMANDS][MAX_ROUNDS];
static double ratio[MAX_COMMANDS][MAX_ROUNDS], ratio2[MAX_COMMANDS][MAX_ROUNDS];

static int by_value(const void *a, const void *b)
{
	double x = *(const double *)a, y = *(const double *)b;
	return (x > y) - (x < y);
}

static double at(const double *sorted, int n, double q)
{
	return sorted[(int)(q * (n - 1) + 0.5)];
}

static char earlier[1 << 20];
static ssize_t earlier_length = -1;

/* What the situation leaves at output; 0, or -1 on a failure. */
static int prepare(const char *situation, const char *output)
{
	if (strcmp(situation, "again") == 0)
		return 0;
	if (unlink(output) < 0 && errno != ENOENT)
		return -1;
	if (strcmp(situation, "new") == 0)
		return 0;
	if (earlier_length < 0) {
		int in = open(situation + 5, O_RDONLY);
		if (in < 0)
			return -1;
		earlier_length = read(in, earlier, sizeof earlier);
		close(in);
		if (earlier_length < 0)
			return -1;
	}
	int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (out < 0)
		return -1;
	ssize_t n = write(out, earlier, (size_t)earlier_length);
	if (close(out) < 0 || n != earlier_length)
		return -1;
	return 0;
}

int main(int argc, char **argv)
{
	if (argc < 9) {
		fprintf(stderr, "usage: alternate ROUNDS DIR REF,REF2 SITUATION NAME OUTPUT COMMAND [ARG...] ';' ...\n");
		return 2;
	}
	const char *situation = argv[4];
	if (strcmp(situation, "again") != 0 && strcmp(situation, "new") != 0 && strncmp(situation, "over:", 5) != 0)
		return 2;
	int commands = 0, ref = -1, ref2 = -1;
	char *second = strchr(argv[3], ',');
	if (second == NULL)
		return 2;
	*second++ = '\0';
	const char *names[MAX_COMMANDS], *outputs[MAX_COMMANDS];
	char **words[MAX_COMMANDS];
	for (int i = 5; i < argc; i++) {
		if (commands == MAX_COMMANDS || i + 2 >= argc)
			return 2;
		names[commands] = argv[i];
		outputs[commands] = argv[i + 1];
		i++;
		words[commands] = &argv[i + 1];
		while (i < argc && strcmp(argv[i], ";") != 0)
			i++;
		if (i == argc)
			return 2;  // the last command lacks its ";"
		argv[i] = NULL;
		if (strcmp(names[commands], argv[3]) == 0)
			ref = commands;
		if (strcmp(names[commands], second) == 0)
			ref2 = commands;
		commands++;
	}
	if (ref < 0 || ref2 < 0)
		return 2;
	int rounds = atoi(argv[1]);
	if (rounds < 1 || rounds > MAX_ROUNDS)
		return 2;
	if (chdir(argv[2]) < 0) {
		perror(argv[2]);
		return 1;
	}
	int null = open("/dev/null", O_WRONLY);
	if (null < 0)
		return 1;

	unsigned seed = 1;
	for (int r = 0; r < rounds; r++) {
		// Each round in its own order, shuffled with a fixed seed, so that
		// no command always follows the same one (a heavy peer leaves the
		// caches cold for whoever comes next).
		int order[MAX_COMMANDS];
		for (int i = 0; i < commands; i++)
			order[i] = i;
		for (int i = commands - 1; i > 0; i--) {
			seed = seed * 1103515245u + 12345u;
			int j = (int)((seed >> 16) % (unsigned)(i + 1));
			int t = order[i];
			order[i] = order[j];
			order[j] = t;
		}
		for (int i = 0; i < commands; i++) {
			int c = order[i];
			if (prepare(situation, outputs[c]) < 0) {
				perror(outputs[c]);
				return 1;
			}
			struct timespec t0, t1;
			clock_gettime(CLOCK_MONOTONIC, &t0);
			pid_t pid = fork();
			if (pid == 0) {
				dup2(null, 1);
				dup2(null, 2);
				execvp(words[c][0], words[c]);
				_exit(127);
			}
			int status;
			struct rusage usage;
			if (pid < 0 || wait4(pid, &status, 0, &usage) < 0)
				return 1;
			clock_gettime(CLOCK_MONOTONIC, &t1);
			if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
				fprintf(stderr, "%s failed\n", names[c]);
				return 1;
			}
			wall[c][r] = (double)(t1.tv_sec - t0.tv_sec) * 1e6 + (double)(t1.tv_nsec - t0.tv_nsec) / 1e3;
			rss[c][r] = (double)usage.ru_maxrss;
		}
	}
	for (int c = 0; c < commands; c++)
		for (int r = 0; r < rounds; r++) {
			ratio[c][r] = wall[c][r] / wall[ref][r];
			ratio2[c][r] = wall[c][r] / wall[ref2][r];
		}
	for (int c = 0; c < commands; c++) {
		qsort(ratio[c], rounds, sizeof(double), by_value);
		qsort(ratio2[c], rounds, sizeof(double), by_value);
		qsort(wall[c], rounds, sizeof(double), by_value);
		qsort(rss[c], rounds, sizeof(double), by_value);
		printf("%s %.1f %.1f %.1f %.1f %.1f %.0f %.4f %.4f\n", names[c], at(wall[c], rounds, 0.5),
		       at(wall[c], rounds, 0.25), at(wall[c], rounds, 0.75), wall[c][0], wall[c][rounds - 1],
		       at(rss[c], rounds, 0.5), at(ratio[c], rounds, 0.5), at(ratio2[c], rounds, 0.5));
	}
	return 0;
}
