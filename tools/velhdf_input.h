// velhdf_input.h: datasets read for velhdf's commands, with the load paths
// of -I in force while they are read and taken out again afterwards.
#ifndef VELHDF_INPUT_H
#define VELHDF_INPUT_H

#include <stdio.h>

#include <string>
#include <vel_util/vel_util.hpp>

#include "velhdf_cli.h"

namespace velhdf {

// A new dataset holding the load paths of -I.
vel::Error new_dataset(const Options &options, vel::Hdf *hdf);

// Reads all of in into *text; false with *error set when a read fails.
bool read_stream(FILE *in, std::string *text, int *error);
bool read_stdin(std::string *text, int *error);

// Reads FILE ("-": standard input) for the reading commands; on failure
// writes the error line and returns its exit status, else 0.
int read_input(const Options &options, const std::string &file, vel::Hdf *hdf);

}  // namespace velhdf

#endif  // VELHDF_INPUT_H
