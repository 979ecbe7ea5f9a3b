// Dense column-major matrix of doubles: the only data container of the core.
//
// Element (i, j) lives at data[i + rows * j], so `data` goes to BLAS and LAPACK
// unchanged with leading dimension `rows`. Scalars are 1 x 1, vectors n x 1.
// Every member that changes the shape allocates an array of exactly the new
// size; there is no spare capacity. Fresh elements are not initialised.
#ifndef VELBROOK_MATRIX_H
#define VELBROOK_MATRIX_H

#include <cstddef>

#include "console.h"

class matrix {
 public:
  int cols;
  int rows;
  double* data;

  matrix();                                        // 0 x 0, one-element array
  matrix(int rows, int cols);                      // uninitialised
  matrix(int rows, int cols, const double* source);  // copies rows*cols values
  ~matrix();

  // Matrices are passed by reference and never copied: a stray copy of an
  // N x M basis would be both slow and a double-free hazard.
  matrix(const matrix&) = delete;
  matrix& operator=(const matrix&) = delete;

  std::size_t size() const { return count(rows, cols); }

  // Makes the matrix a rows x cols view of `values`, which it does not own
  // and never frees: the caller keeps the array alive for the matrix's
  // lifetime. Any member that changes the shape gives the matrix an array of
  // its own again.
  void borrow(int rows, int cols, double* values);

  // Gives the matrix a new shape; the old contents are lost.
  void reset(int rows, int cols);
  // Re-shapes keeping every old element at its linear position (only ever
  // used to enlarge). Elements past the old count are uninitialised.
  void resize(int rows, int cols);
  // Appends column `column` of `source` as the new last column.
  void AddColumn(const matrix& source, int column);
  void RemoveColumn(int column);
  void RemoveRow(int row);

  // rows * cols without int overflow.
  static std::size_t count(int rows, int cols) {
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  }

 private:
  // Frees the array unless it is borrowed; the matrix owns what comes next.
  void release();
  bool owned_ = true;
};

// Debugging aid: prints a column-major array with leading dimension `stride`.
void print_matrix(const char* title, int rows, int cols, const double* values,
                  int stride);

#endif
