#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "console_stub.h"
#include "matrix.h"

namespace {

// Fills element k with k, so positions can be read back from values.
void iota(matrix& a) {
  for (std::size_t k = 0; k < a.size(); ++k) a.data[k] = static_cast<double>(k);
}

std::vector<double> contents(const matrix& a) {
  return std::vector<double>(a.data, a.data + a.size());
}

TEST(Matrix, ConstructorsSetShapeAndCopySource) {
  matrix empty;
  EXPECT_EQ(empty.rows, 0);
  EXPECT_EQ(empty.cols, 0);
  EXPECT_NE(empty.data, nullptr);

  const double source[] = {1, 2, 3, 4, 5, 6, 99};
  matrix a(2, 3, source);
  EXPECT_EQ(a.rows, 2);
  EXPECT_EQ(a.cols, 3);
  EXPECT_EQ(contents(a), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_NE(a.data, source);
}

// A borrowed array is read and written in place and never freed; a change of
// shape gives the matrix an array of its own (and leaves the borrowed one).
TEST(Matrix, BorrowedArrayIsUsedInPlaceAndNeverFreed) {
  std::vector<double> values{1, 2, 3, 4, 5, 6};
  {
    matrix a;
    a.borrow(2, 3, values.data());
    EXPECT_EQ(a.data, values.data());
    EXPECT_EQ(a.size(), 6u);
    a.data[5] = 60;
    matrix b;
    b.borrow(3, 2, values.data());
    b.RemoveColumn(0);
    EXPECT_NE(b.data, values.data());
    EXPECT_EQ(contents(b), (std::vector<double>{4, 5, 60}));
  }
  EXPECT_EQ(values, (std::vector<double>{1, 2, 3, 4, 5, 60}));
}

TEST(Matrix, AddColumnOnEmptyTakesSourceRowCount) {
  const double source[] = {1, 2, 3, 4, 5, 6};
  matrix src(3, 2, source);
  for (auto shape : {std::pair<int, int>{0, 0}, {4, 0}, {0, 4}}) {
    matrix a(shape.first, shape.second);
    a.AddColumn(src, 1);
    EXPECT_EQ(a.rows, 3);
    EXPECT_EQ(a.cols, 1);
    EXPECT_EQ(contents(a), (std::vector<double>{4, 5, 6}));
  }
}

TEST(Matrix, AddColumnAppendsKeepingOldColumns) {
  const double source[] = {1, 2, 3, 4};
  matrix src(2, 2, source);
  matrix a(2, 1, source);
  a.AddColumn(src, 1);
  a.AddColumn(src, 0);
  EXPECT_EQ(a.cols, 3);
  EXPECT_EQ(contents(a), (std::vector<double>{1, 2, 3, 4, 1, 2}));
}

TEST(Matrix, RemoveColumnShiftsLaterColumnsLeft) {
  struct Case { int column; std::vector<double> expected; };
  const Case cases[] = {{0, {2, 3, 4, 5}}, {1, {0, 1, 4, 5}},
                        {2, {0, 1, 2, 3}}, {7, {0, 1, 2, 3}}};
  for (const Case& c : cases) {
    matrix a(2, 3);
    iota(a);
    a.RemoveColumn(c.column);
    EXPECT_EQ(a.rows, 2);
    EXPECT_EQ(a.cols, 2);
    EXPECT_EQ(contents(a), c.expected) << "column " << c.column;
  }
}

TEST(Matrix, RemoveRowRepacksWithNewLeadingDimension) {
  struct Case { int row; std::vector<double> expected; };
  // 3 x 2 holding 0..5: column 0 = {0,1,2}, column 1 = {3,4,5}.
  const Case cases[] = {{0, {1, 2, 4, 5}}, {1, {0, 2, 3, 5}}, {2, {0, 1, 3, 4}}};
  for (const Case& c : cases) {
    matrix a(3, 2);
    iota(a);
    a.RemoveRow(c.row);
    EXPECT_EQ(a.rows, 2);
    EXPECT_EQ(a.cols, 2);
    EXPECT_EQ(contents(a), c.expected) << "row " << c.row;
  }
  matrix one(1, 4);
  iota(one);
  one.RemoveRow(0);
  EXPECT_EQ(one.rows, 0);
  EXPECT_EQ(one.cols, 4);
  EXPECT_EQ(one.size(), 0u);
}

TEST(Matrix, ResizeKeepsLinearPositions) {
  matrix v(3, 1);
  iota(v);
  v.resize(4, 1);
  EXPECT_EQ(v.rows, 4);
  EXPECT_EQ(std::vector<double>(v.data, v.data + 3), (std::vector<double>{0, 1, 2}));

  // A 2 x 2 grown to 3 x 3 keeps its four values in linear order, so old
  // (0, 1) = 2 now sits at new (2, 0).
  matrix s(2, 2);
  iota(s);
  s.resize(3, 3);
  EXPECT_EQ(s.rows, 3);
  EXPECT_EQ(s.cols, 3);
  EXPECT_EQ(std::vector<double>(s.data, s.data + 4), (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(s.data[2 + 3 * 0], 2.0);
}

TEST(Matrix, ResetGivesNewShape) {
  matrix a(2, 2);
  a.reset(5, 3);
  EXPECT_EQ(a.rows, 5);
  EXPECT_EQ(a.cols, 3);
  a.data[14] = 1.0;  // the whole new array is addressable
}

TEST(Matrix, PrintMatrixFormat) {
  console::clear();
  double values[] = {1, 2, 3, 4};
  print_matrix("title", 2, 2, values, 2);
  EXPECT_EQ(console::text(), "\n title\n   1.00   3.00\n   2.00   4.00\n");
}

}  // namespace
