#include "matrix.h"

#include <algorithm>

// Exception safety: every member below allocates the new array before it
// touches the object, so when `new` throws the object still owns its previous
// array and stays safely destructible. `reset` is the one member that frees
// first (it must not hold two arrays of a large basis at once); it leaves a
// null array and a 0 x 0 shape behind if the allocation fails.

matrix::matrix() : cols(0), rows(0), data(new double[1]) {}

matrix::matrix(int rows, int cols)
    : cols(cols), rows(rows), data(new double[count(rows, cols)]) {}

matrix::matrix(int rows, int cols, const double* source)
    : cols(cols), rows(rows), data(new double[count(rows, cols)]) {
  std::copy(source, source + count(rows, cols), data);
}

matrix::~matrix() { release(); }

void matrix::release() {
  if (owned_) delete[] data;
  owned_ = true;
}

void matrix::borrow(int new_rows, int new_cols, double* values) {
  release();
  data = values;
  rows = new_rows;
  cols = new_cols;
  owned_ = false;
}

void matrix::reset(int new_rows, int new_cols) {
  release();
  data = nullptr;
  rows = 0;
  cols = 0;
  data = new double[count(new_rows, new_cols)];
  rows = new_rows;
  cols = new_cols;
}

void matrix::resize(int new_rows, int new_cols) {
  const std::size_t old_count = size();
  const std::size_t new_count = count(new_rows, new_cols);
  double* fresh = new double[new_count];
  std::copy(data, data + std::min(old_count, new_count), fresh);
  release();
  data = fresh;
  rows = new_rows;
  cols = new_cols;
}

void matrix::AddColumn(const matrix& source, int column) {
  const double* from = source.data + matrix::count(source.rows, column);
  if (rows == 0 || cols == 0) {
    double* fresh = new double[static_cast<std::size_t>(source.rows)];
    std::copy(from, from + source.rows, fresh);
    release();
    data = fresh;
    rows = source.rows;
    cols = 1;
    return;
  }
  const std::size_t old_count = size();
  double* fresh = new double[count(rows, cols + 1)];
  std::copy(data, data + old_count, fresh);
  std::copy(from, from + rows, fresh + old_count);
  release();
  data = fresh;
  cols += 1;
}

void matrix::RemoveColumn(int column) {
  // An index past the end drops the last column rather than reading past it.
  if (column > cols - 1) column = cols - 1;
  const std::size_t r = static_cast<std::size_t>(rows);
  double* fresh = new double[count(rows, cols - 1)];
  // Columns before `column` keep their place; the ones after move left.
  std::copy(data, data + r * column, fresh);
  std::copy(data + r * (column + 1), data + size(), fresh + r * column);
  release();
  data = fresh;
  cols -= 1;
}

void matrix::RemoveRow(int row) {
  const int new_rows = rows - 1;
  double* fresh = new double[count(new_rows, cols)];
  // Re-pack with the new leading dimension.
  for (int j = 0; j < cols; ++j) {
    const double* src = data + count(rows, j);
    double* dst = fresh + count(new_rows, j);
    std::copy(src, src + row, dst);
    std::copy(src + row + 1, src + rows, dst + row);
  }
  release();
  data = fresh;
  rows = new_rows;
}

void print_matrix(const char* title, int rows, int cols, const double* values,
                  int stride) {
  Rprintf("\n %s\n", title);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j)
      Rprintf(" %6.2f", values[i + matrix::count(stride, j)]);
    Rprintf("\n");
  }
}
