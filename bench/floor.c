/* The physical floor of a column form that returns a new text per cell: a loop that only
   allocates each result text and fills it (a copy of its input, or the row's pieces one after
   the other), storing it in a new object array. Nothing is mapped, checked or wrapped. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#include <string.h>

static PyObject* new_objects(Py_ssize_t n) {
  npy_intp dims[1] = {n};
  return PyArray_ZEROS(1, dims, NPY_OBJECT, 0);
}

static PyObject** cells_of(PyObject* arr, Py_ssize_t* n) {
  if (!PyArray_Check(arr) || PyArray_NDIM((PyArrayObject*)arr) != 1 ||
      PyArray_TYPE((PyArrayObject*)arr) != NPY_OBJECT || !PyArray_IS_C_CONTIGUOUS((PyArrayObject*)arr)) {
    PyErr_SetString(PyExc_TypeError, "a contiguous 1-d object array is needed");
    return NULL;
  }
  *n = PyArray_DIM((PyArrayObject*)arr, 0);
  return (PyObject**)PyArray_DATA((PyArrayObject*)arr);
}

static Py_UCS4 max_of(PyObject* s) {
  if (PyUnicode_IS_ASCII(s)) return 127;
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND: return 255;
    case PyUnicode_2BYTE_KIND: return 0xFFFF;
    default: return 0x10FFFF;
  }
}

/* A new object array of make(cell, k) for every text cell; other cells are copied through. */
static PyObject* map_texts(PyObject* arr, PyObject* (*make)(PyObject*, Py_ssize_t), Py_ssize_t k) {
  Py_ssize_t n;
  PyObject** in = cells_of(arr, &n);
  if (!in) return NULL;
  PyObject* out = new_objects(n);
  if (!out) return NULL;
  PyObject** res = (PyObject**)PyArray_DATA((PyArrayObject*)out);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* s = in[i];
    if (!PyUnicode_CheckExact(s)) {
      Py_INCREF(s);
      res[i] = s;
      continue;
    }
    PyObject* t = make(s, k);
    if (!t) {
      Py_DECREF(out);
      return NULL;
    }
    res[i] = t;
  }
  return out;
}

static PyObject* copy_of(PyObject* s, Py_ssize_t unused) {
  (void)unused;
  const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
  PyObject* t = PyUnicode_New(len, max_of(s));
  if (t) memcpy(PyUnicode_DATA(t), PyUnicode_DATA(s), (size_t)len * PyUnicode_KIND(s));
  return t;
}

/* copy_texts(cells): a new text with the same characters for every text cell. */
static PyObject* copy_texts(PyObject* self, PyObject* arr) { return map_texts(arr, copy_of, 0); }

/* concat_texts(a, sep, b): a[i] + sep + b[i] for ASCII texts (cells that are not ASCII texts are
   copied through from a). */
static PyObject* concat_texts(PyObject* self, PyObject* args) {
  PyObject *a, *sep, *b;
  if (!PyArg_ParseTuple(args, "OUO", &a, &sep, &b)) return NULL;
  Py_ssize_t n, m;
  PyObject** ca = cells_of(a, &n);
  if (!ca) return NULL;
  PyObject** cb = cells_of(b, &m);
  if (!cb) return NULL;
  if (n != m || !PyUnicode_IS_ASCII(sep)) {
    PyErr_SetString(PyExc_ValueError, "same lengths and an ASCII separator are needed");
    return NULL;
  }
  const Py_ssize_t ls = PyUnicode_GET_LENGTH(sep);
  const char* ds = (const char*)PyUnicode_DATA(sep);
  PyObject* out = new_objects(n);
  if (!out) return NULL;
  PyObject** res = (PyObject**)PyArray_DATA((PyArrayObject*)out);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *x = ca[i], *y = cb[i];
    if (!PyUnicode_CheckExact(x) || !PyUnicode_CheckExact(y) || !PyUnicode_IS_ASCII(x) || !PyUnicode_IS_ASCII(y)) {
      Py_INCREF(x);
      res[i] = x;
      continue;
    }
    const Py_ssize_t lx = PyUnicode_GET_LENGTH(x), ly = PyUnicode_GET_LENGTH(y);
    PyObject* t = PyUnicode_New(lx + ls + ly, 127);
    if (!t) {
      Py_DECREF(out);
      return NULL;
    }
    char* w = (char*)PyUnicode_DATA(t);
    memcpy(w, PyUnicode_DATA(x), (size_t)lx);
    memcpy(w + lx, ds, (size_t)ls);
    memcpy(w + lx + ls, PyUnicode_DATA(y), (size_t)ly);
    res[i] = t;
  }
  return out;
}

/* The first k characters of a text, as s[:k] makes them: a text no longer than k is handed back
   as it is. */
static PyObject* left_of(PyObject* s, Py_ssize_t k) {
  if (PyUnicode_GET_LENGTH(s) <= k) {
    Py_INCREF(s);
    return s;
  }
  return PyUnicode_Substring(s, 0, k);
}

/* left_texts(cells, k): s[:k] for every text cell (k >= 0). */
static PyObject* left_texts(PyObject* self, PyObject* args) {
  PyObject* arr;
  Py_ssize_t k;
  if (!PyArg_ParseTuple(args, "On", &arr, &k)) return NULL;
  return map_texts(arr, left_of, k);
}

/* sum_columns(*cols): the row sums of contiguous float64 columns in one pass, each row's operands
   added in order (the fused loop a column SUM stands against), in AVX2 where the processor has it. */
#define SUM_ROWS(name, attr)                                                                   \
  attr static void name(double* out, const double* const* c, Py_ssize_t k, Py_ssize_t n) {      \
    for (Py_ssize_t i = 0; i < n; ++i) {                                                       \
      double acc = 0.0;                                                                        \
      for (Py_ssize_t j = 0; j < k; ++j) acc += c[j][i];                                       \
      out[i] = acc;                                                                            \
    }                                                                                          \
  }
/* A loop built twice, plain and for AVX2, and run in the best build the processor has. */
#if defined(__x86_64__) && defined(__GNUC__)
#define BOTH_BUILDS(LOOP, name) LOOP(name##_plain, ) LOOP(name##_avx2, __attribute__((target("avx2"))))
#define RUN_BEST(name, ...)                                 \
  do {                                                      \
    if (__builtin_cpu_supports("avx2")) name##_avx2(__VA_ARGS__); \
    else name##_plain(__VA_ARGS__);                         \
  } while (0)
#else
#define BOTH_BUILDS(LOOP, name) LOOP(name##_plain, )
#define RUN_BEST(name, ...) name##_plain(__VA_ARGS__)
#endif
BOTH_BUILDS(SUM_ROWS, sum_rows)

static PyObject* sum_columns(PyObject* self, PyObject* args) {
  const Py_ssize_t k = PyTuple_GET_SIZE(args);
  if (k < 1 || k > 16) {
    PyErr_SetString(PyExc_ValueError, "1 to 16 columns are needed");
    return NULL;
  }
  const double* cols[16];
  npy_intp n = -1;
  for (Py_ssize_t j = 0; j < k; ++j) {
    PyArrayObject* a = (PyArrayObject*)PyTuple_GET_ITEM(args, j);
    if (!PyArray_Check(a) || PyArray_TYPE(a) != NPY_FLOAT64 || PyArray_NDIM(a) != 1 || !PyArray_IS_C_CONTIGUOUS(a) ||
        (n >= 0 && PyArray_DIM(a, 0) != n)) {
      PyErr_SetString(PyExc_TypeError, "contiguous 1-d float64 arrays of one length are needed");
      return NULL;
    }
    n = PyArray_DIM(a, 0);
    cols[j] = (const double*)PyArray_DATA(a);
  }
  PyObject* out = PyArray_EMPTY(1, &n, NPY_FLOAT64, 0);
  if (!out) return NULL;
  double* o = (double*)PyArray_DATA((PyArrayObject*)out);
  Py_BEGIN_ALLOW_THREADS
  RUN_BEST(sum_rows, o, cols, k, n);
  Py_END_ALLOW_THREADS
  return out;
}

/* Code points per row of UTF-8 cells: the bytes that start one (not 10xxxxxx) counted between each
   row's offsets (int64), in the plainest loop the compiler vectorises; nothing is checked. */
#define COUNT_ROWS(name, attrs)                                                                      \
  attrs static void name(int64_t* o, const unsigned char* d, const int64_t* off, npy_intp n) {      \
    for (npy_intp i = 0; i < n; ++i) {                                                              \
      int64_t c = 0;                                                                                \
      for (int64_t j = off[i]; j < off[i + 1]; ++j) c += (signed char)d[j] >= -64;                  \
      o[i] = c;                                                                                     \
    }                                                                                               \
  }
BOTH_BUILDS(COUNT_ROWS, count_rows)

static PyObject* count_code_points(PyObject* self, PyObject* args) {
  PyArrayObject *data, *offsets;
  if (!PyArg_ParseTuple(args, "O!O!", &PyArray_Type, &data, &PyArray_Type, &offsets)) return NULL;
  if (PyArray_TYPE(data) != NPY_UINT8 || PyArray_TYPE(offsets) != NPY_INT64 || !PyArray_IS_C_CONTIGUOUS(data) ||
      !PyArray_IS_C_CONTIGUOUS(offsets) || PyArray_DIM(offsets, 0) < 1) {
    PyErr_SetString(PyExc_TypeError, "contiguous uint8 data and int64 offsets are needed");
    return NULL;
  }
  npy_intp n = PyArray_DIM(offsets, 0) - 1;
  PyObject* out = PyArray_EMPTY(1, &n, NPY_INT64, 0);
  if (!out) return NULL;
  int64_t* o = (int64_t*)PyArray_DATA((PyArrayObject*)out);
  const unsigned char* d = (const unsigned char*)PyArray_DATA(data);
  const int64_t* off = (const int64_t*)PyArray_DATA(offsets);
  Py_BEGIN_ALLOW_THREADS
  RUN_BEST(count_rows, o, d, off, n);
  Py_END_ALLOW_THREADS
  return out;
}

/* equal_arrow(data_a, offsets_a, data_b, offsets_b): per row, whether the two cells hold the same
   bytes, as a bare loop over Arrow's offsets and bytes gives it on one thread: the lengths
   compared, then where they agree the first 8 bytes in one load each, and memcmp of the rest only
   where those agree (the first bytes asked for 64 rows ahead, as the rows lie apart in memory: far
   enough for the memory's latency at a row's cost; 16 rows ahead is 1.3 to 1.7 times slower).
   The offsets are read at the width Arrow holds them (int32 for string, int64 for large_string, one
   width in both), so that the loop reads the columns' own buffers as ours does, not copies.
   Missing cells are not looked at. */
#define EQUAL_ROWS(name, O)                                                                        \
  static void name(npy_bool* o, const char* a, const O* x, const char* b, const O* y, npy_intp n) { \
    for (npy_intp i = 0; i < n; ++i) {                                                             \
      if (i + 64 < n) {                                                                            \
        __builtin_prefetch(a + x[i + 64]);                                                         \
        __builtin_prefetch(b + y[i + 64]);                                                         \
      }                                                                                            \
      const int64_t len = x[i + 1] - x[i];                                                         \
      if (len != y[i + 1] - y[i]) {                                                                \
        o[i] = 0;                                                                                  \
      } else if (len >= 8) {                                                                       \
        uint64_t p, q;                                                                             \
        memcpy(&p, a + x[i], 8);                                                                   \
        memcpy(&q, b + y[i], 8);                                                                   \
        o[i] = p == q && memcmp(a + x[i] + 8, b + y[i] + 8, (size_t)(len - 8)) == 0;               \
      } else {                                                                                     \
        o[i] = memcmp(a + x[i], b + y[i], (size_t)len) == 0;                                       \
      }                                                                                            \
    }                                                                                              \
  }
EQUAL_ROWS(equal_rows64, int64_t)
EQUAL_ROWS(equal_rows32, int32_t)

static PyObject* equal_arrow(PyObject* self, PyObject* args) {
  PyArrayObject *da, *oa, *db, *ob;
  if (!PyArg_ParseTuple(args, "O!O!O!O!", &PyArray_Type, &da, &PyArray_Type, &oa, &PyArray_Type, &db, &PyArray_Type,
                        &ob))
    return NULL;
  const int width = PyArray_TYPE(oa);
  if (PyArray_TYPE(da) != NPY_UINT8 || PyArray_TYPE(db) != NPY_UINT8 || (width != NPY_INT64 && width != NPY_INT32) ||
      PyArray_TYPE(ob) != width || !PyArray_IS_C_CONTIGUOUS(oa) || !PyArray_IS_C_CONTIGUOUS(ob) ||
      PyArray_DIM(oa, 0) < 1 || PyArray_DIM(oa, 0) != PyArray_DIM(ob, 0)) {
    PyErr_SetString(PyExc_TypeError, "uint8 data and int32 or int64 offsets of one width and length are needed");
    return NULL;
  }
  npy_intp n = PyArray_DIM(oa, 0) - 1;
  PyObject* out = PyArray_EMPTY(1, &n, NPY_BOOL, 0);
  if (!out) return NULL;
  npy_bool* o = (npy_bool*)PyArray_DATA((PyArrayObject*)out);
  const char *a = (const char*)PyArray_DATA(da), *b = (const char*)PyArray_DATA(db);
  Py_BEGIN_ALLOW_THREADS
  if (width == NPY_INT64)
    equal_rows64(o, a, (const int64_t*)PyArray_DATA(oa), b, (const int64_t*)PyArray_DATA(ob), n);
  else
    equal_rows32(o, a, (const int32_t*)PyArray_DATA(oa), b, (const int32_t*)PyArray_DATA(ob), n);
  Py_END_ALLOW_THREADS
  return out;
}

/* join_arrow(*pieces): the rows of Arrow text pieces joined into one new data buffer with its
   offsets, as a join writes them. A piece is a text (bytes) or a column as (int64 offsets, uint8
   data, bool missing). A row missing in any column is left empty and missing. Nothing is checked
   or wrapped: the bytes copied, a memcpy per piece. Gives (offsets, data, missing). */
#define JOIN_MAX 8
static PyObject* join_arrow(PyObject* self, PyObject* args) {
  const Py_ssize_t k = PyTuple_GET_SIZE(args);
  if (k < 1 || k > JOIN_MAX) {
    PyErr_SetString(PyExc_ValueError, "1 to 8 pieces are needed");
    return NULL;
  }
  const int64_t* off[JOIN_MAX] = {0};
  const char* dat[JOIN_MAX] = {0};
  const npy_bool* mis[JOIN_MAX] = {0};
  int64_t text_len[JOIN_MAX] = {0};
  npy_intp n = -1;
  int64_t total = 0;
  for (Py_ssize_t j = 0; j < k; ++j) {
    PyObject* p = PyTuple_GET_ITEM(args, j);
    if (PyBytes_Check(p)) {
      dat[j] = PyBytes_AS_STRING(p);
      text_len[j] = PyBytes_GET_SIZE(p);
      continue;
    }
    PyArrayObject *o, *d, *m;
    if (!PyArg_ParseTuple(p, "O!O!O!", &PyArray_Type, &o, &PyArray_Type, &d, &PyArray_Type, &m)) return NULL;
    if (PyArray_TYPE(o) != NPY_INT64 || PyArray_TYPE(d) != NPY_UINT8 || PyArray_TYPE(m) != NPY_BOOL ||
        !PyArray_IS_C_CONTIGUOUS(o) || !PyArray_IS_C_CONTIGUOUS(d) || !PyArray_IS_C_CONTIGUOUS(m) ||
        (n >= 0 && PyArray_DIM(m, 0) != n) || PyArray_DIM(o, 0) != PyArray_DIM(m, 0) + 1) {
      PyErr_SetString(PyExc_TypeError, "contiguous offsets, data and missing of one length are needed");
      return NULL;
    }
    n = PyArray_DIM(m, 0);
    off[j] = (const int64_t*)PyArray_DATA(o);
    dat[j] = (const char*)PyArray_DATA(d);
    mis[j] = (const npy_bool*)PyArray_DATA(m);
    total += off[j][n] - off[j][0];
  }
  if (n < 0) {
    PyErr_SetString(PyExc_ValueError, "a column is needed");
    return NULL;
  }
  for (Py_ssize_t j = 0; j < k; ++j) total += off[j] ? 0 : text_len[j] * n;
  npy_intp n1 = n + 1, bytes = total;
  PyObject* offsets = PyArray_EMPTY(1, &n1, NPY_INT64, 0);
  PyObject* data = PyArray_EMPTY(1, &bytes, NPY_UINT8, 0);
  PyObject* missing = PyArray_EMPTY(1, &n, NPY_BOOL, 0);
  if (!offsets || !data || !missing) {
    Py_XDECREF(offsets);
    Py_XDECREF(data);
    Py_XDECREF(missing);
    return NULL;
  }
  int64_t* oo = (int64_t*)PyArray_DATA((PyArrayObject*)offsets);
  char* w = (char*)PyArray_DATA((PyArrayObject*)data);
  npy_bool* mo = (npy_bool*)PyArray_DATA((PyArrayObject*)missing);
  Py_BEGIN_ALLOW_THREADS
  int64_t at = 0;
  oo[0] = 0;
  for (npy_intp i = 0; i < n; ++i) {
    npy_bool gone = 0;
    for (Py_ssize_t j = 0; j < k; ++j) gone |= mis[j] ? mis[j][i] : 0;
    mo[i] = gone;
    if (!gone) {
      for (Py_ssize_t j = 0; j < k; ++j) {
        const char* from = off[j] ? dat[j] + off[j][i] : dat[j];
        const int64_t len = off[j] ? off[j][i + 1] - off[j][i] : text_len[j];
        memcpy(w + at, from, (size_t)len);
        at += len;
      }
    }
    oo[i + 1] = at;
  }
  Py_END_ALLOW_THREADS
  return Py_BuildValue("(NNN)", offsets, data, missing);
}

/* mid_arrow(data, offsets, start, count): the `count` bytes from byte `start` of every row (fewer
   where the row ends first) of ASCII cells, as the bare loop over Arrow's offsets writes them: one
   new data buffer sized for `count` bytes a row, with its int64 offsets, each row's bytes copied
   by memcpy on one thread, the bytes of the row 64 on asked for ahead (long rows lie apart in
   memory: without it the loop waits on a read at every row). Missing cells are not looked at,
   nothing is checked. Gives (offsets, data). */
static PyObject* mid_arrow(PyObject* self, PyObject* args) {
  PyArrayObject *data, *offsets;
  Py_ssize_t start, count;
  if (!PyArg_ParseTuple(args, "O!O!nn", &PyArray_Type, &data, &PyArray_Type, &offsets, &start, &count)) return NULL;
  if (PyArray_TYPE(data) != NPY_UINT8 || PyArray_TYPE(offsets) != NPY_INT64 || !PyArray_IS_C_CONTIGUOUS(offsets) ||
      PyArray_DIM(offsets, 0) < 1 || start < 0 || count < 0) {
    PyErr_SetString(PyExc_TypeError, "uint8 data, contiguous int64 offsets and bounds from 0 are needed");
    return NULL;
  }
  npy_intp n = PyArray_DIM(offsets, 0) - 1, n1 = n + 1, bytes = n * count;
  PyObject* new_offsets = PyArray_EMPTY(1, &n1, NPY_INT64, 0);
  PyObject* new_data = PyArray_EMPTY(1, &bytes, NPY_UINT8, 0);
  if (!new_offsets || !new_data) {
    Py_XDECREF(new_offsets);
    Py_XDECREF(new_data);
    return NULL;
  }
  const char* d = (const char*)PyArray_DATA(data);
  const int64_t* o = (const int64_t*)PyArray_DATA(offsets);
  int64_t* oo = (int64_t*)PyArray_DATA((PyArrayObject*)new_offsets);
  char* w = (char*)PyArray_DATA((PyArrayObject*)new_data);
  Py_BEGIN_ALLOW_THREADS
  int64_t at = 0;
  oo[0] = 0;
  for (npy_intp i = 0; i < n; ++i) {
    if (i + 64 < n) __builtin_prefetch(d + o[i + 64] + start);
    const int64_t len = o[i + 1] - o[i];
    const int64_t from = start < len ? start : len, to = start + count < len ? start + count : len;
    memcpy(w + at, d + o[i] + from, (size_t)(to - from));
    at += to - from;
    oo[i + 1] = at;
  }
  Py_END_ALLOW_THREADS
  return Py_BuildValue("(NN)", new_offsets, new_data);
}

static PyMethodDef methods[] = {
    {"copy_texts", copy_texts, METH_O, "A new text of the same characters per text cell."},
    {"concat_texts", concat_texts, METH_VARARGS, "a[i] + sep + b[i] per row of ASCII texts."},
    {"left_texts", left_texts, METH_VARARGS, "s[:k] per text cell."},
    {"sum_columns", sum_columns, METH_VARARGS, "Row sums of float64 columns in one pass."},
    {"join_arrow", join_arrow, METH_VARARGS, "Rows of Arrow text pieces joined into one buffer with offsets."},
    {"count_code_points", count_code_points, METH_VARARGS, "Code points per row of UTF-8 data and offsets."},
    {"mid_arrow", mid_arrow, METH_VARARGS, "count bytes from byte start of every row of ASCII Arrow cells."},
    {"equal_arrow", equal_arrow, METH_VARARGS, "Whether two Arrow text columns' cells hold the same bytes, per row."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_vmr_floor", "The floor loops.", -1, methods};

PyMODINIT_FUNC PyInit__vmr_floor(void) {
  import_array();
  return PyModule_Create(&module);
}
