// The host's script module `prism`: the CPU texture class PrismTextureRes.
//
//   prism.PrismTextureRes(width, height)
//   .width .height .valid .average_color (r, g, b, a) .update_count
//   .pixels() -> BGRA bytes   .update_pixels(x, y, width, height, data, pitch)
//   .save_png(path)   .destroy()
#include <Python.h>

#include "../src/PrismTexture.h"
#include "quill/QuObject.h"
#include "quill/QuScript.h"

namespace {

// Only the object head is set here; initprism passes the type to QuillInitializePyType on its
// first run. It has static storage because the registration keeps a pointer to it.
PyTypeObject g_textureType = {PyVarObject_HEAD_INIT(&PyType_Type, 0)};

// The texture behind `self`, borrowed; script made it, so it is a PrismTexture.
prism::PrismTexture* Texture(PyObject* self) {
  // A null face passes through the cast below as null with the script error already set, so
  // callers only have to return nullptr.
  auto* face = QuillUnwrapAs<IPrismTextureReadback>(self);
  if (!face) PyErr_SetString(PyExc_TypeError, "not a prism texture");
  return static_cast<prism::PrismTexture*>(face);
}

// Callers run this before they read an argument, because PyTuple_GET_ITEM does no bounds check.
// Null args count as zero arguments.
bool Count(PyObject* args, const char* name, Py_ssize_t expected) {
  const Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
  if (given == expected) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes %zd argument%s (%zd given)", name, expected, expected == 1 ? "" : "s",
               given);
  return false;
}

// The object already exists here as an empty texture and now gets its size. Both arguments are
// converted before Init runs, so a wrong type leaves the texture as it was.
PyObject* Init(PyObject* self, PyObject* args) {
  prism::PrismTexture* texture = Texture(self);
  int32_t width = 0;
  int32_t height = 0;
  if (!texture || !Count(args, "PrismTextureRes", 2) || !QuillExtractArgumentImpl(args, 0, width) ||
      !QuillExtractArgumentImpl(args, 1, height))
    return nullptr;
  if (!texture->Init(width, height)) {
    PyErr_Format(PyExc_ValueError, "texture size %dx%d is not within 1 to %d", width, height,
                 prism::PrismTexture::kMaxSide);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* Pixels(PyObject* self, PyObject* args) {
  prism::PrismTexture* texture = Texture(self);
  if (!texture || !Count(args, "pixels", 0)) return nullptr;
  // Null whenever the texture is not valid, so the size below is worked out only for a live
  // buffer.
  const uint8_t* pixels = texture->Pixels();
  if (!pixels) {
    PyErr_SetString(PyExc_RuntimeError, "the texture has been destroyed");
    return nullptr;
  }
  // The cast comes first so that the product is computed in Py_ssize_t; the largest texture gives
  // 16384 * 16384 * 4 = 1073741824 bytes.
  const Py_ssize_t size = static_cast<Py_ssize_t>(texture->GetWidth()) * texture->GetHeight() * 4;
  // The string is a copy, so later uploads or destroy() do not change it.
  return PyString_FromStringAndSize(reinterpret_cast<const char*>(pixels), size);
}

// Nothing is written until all six arguments have converted and data is known to be long enough.
PyObject* UpdatePixels(PyObject* self, PyObject* args) {
  prism::PrismTexture* texture = Texture(self);
  int32_t x = 0, y = 0, width = 0, height = 0, pitch = 0;
  if (!texture || !Count(args, "update_pixels", 6) || !QuillExtractArgumentImpl(args, 0, x) ||
      !QuillExtractArgumentImpl(args, 1, y) || !QuillExtractArgumentImpl(args, 2, width) ||
      !QuillExtractArgumentImpl(args, 3, height))
    return nullptr;
  // A borrowed reference, which args keeps alive during the call; Count has made sure that index 4
  // exists.
  PyObject* data = PyTuple_GET_ITEM(args, 4);
  if (!PyString_Check(data)) {
    PyErr_Format(PyExc_TypeError, "argument 4 must be str, not %.200s", Py_TYPE(data)->tp_name);
    return nullptr;
  }
  if (!QuillExtractArgumentImpl(args, 5, pitch)) return nullptr;
  // The texture reads height rows of width * 4 bytes, pitch apart.
  if (width > 0 && height > 0 && pitch >= width * 4LL &&
      static_cast<int64_t>(pitch) * (height - 1) + width * 4LL > PyString_GET_SIZE(data)) {
    // The last row needs no padding after it: width 2, height 3 and pitch 12 need 12 * 2 + 2 * 4 =
    // 32 bytes, not 36. A width or height below 1, or a pitch below width * 4, skips this test
    // because the texture then reads nothing.
    PyErr_SetString(PyExc_ValueError, "data is shorter than the rectangle");
    return nullptr;
  }
  // A rectangle outside the texture, or a destroyed texture, raises no script error: nothing is
  // written and update_count stays the same, which is how script can tell.
  texture->UpdatePixels(x, y, width, height, PyString_AS_STRING(data), pitch);
  Py_RETURN_NONE;
}

PyObject* SavePng(PyObject* self, PyObject* args) {
  prism::PrismTexture* texture = Texture(self);
  const char* path = nullptr;
  if (!texture || !Count(args, "save_png", 1) || !QuillExtractArgumentImpl(args, 0, path)) return nullptr;
  if (!texture->SavePng(path)) {
    // Both formats hold exactly one %s, so path fits whichever is chosen.
    PyErr_Format(PyExc_IOError, texture->IsValid() ? "cannot write %s" : "cannot save %s: the texture has been destroyed",
                 path);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* Destroy(PyObject* self, PyObject* args) {
  prism::PrismTexture* texture = Texture(self);
  if (!texture || !Count(args, "destroy", 0)) return nullptr;
  // A second call is no error, as the texture returns at once when it is not valid.
  texture->Destroy();
  Py_RETURN_NONE;
}

// Destroy leaves the sizes alone, so width and height can still be read afterwards.
PyObject* GetWidth(PyObject* self, void*) {
  prism::PrismTexture* texture = Texture(self);
  return texture ? PyInt_FromLong(texture->GetWidth()) : nullptr;
}

PyObject* GetHeight(PyObject* self, void*) {
  prism::PrismTexture* texture = Texture(self);
  return texture ? PyInt_FromLong(texture->GetHeight()) : nullptr;
}

PyObject* GetValid(PyObject* self, void*) {
  prism::PrismTexture* texture = Texture(self);
  return texture ? PyBool_FromLong(texture->IsValid()) : nullptr;
}

PyObject* GetAverageColor(PyObject* self, void*) {
  prism::PrismTexture* texture = Texture(self);
  if (!texture) return nullptr;
  float rgba[4];
  texture->GetAverageColor(rgba);
  // Floats are promoted to double when passed as variadic arguments, hence a d for each.
  return Py_BuildValue("(dddd)", rgba[0], rgba[1], rgba[2], rgba[3]);
}

PyObject* GetUpdateCount(PyObject* self, void*) {
  prism::PrismTexture* texture = Texture(self);
  return texture ? PyLong_FromUnsignedLongLong(texture->UpdateCount()) : nullptr;
}

PyMethodDef g_methods[] = {
    {"__init__", Init, METH_VARARGS, "Creates a width x height BGRA8 texture, black with alpha 0."},
    {"pixels", Pixels, METH_VARARGS, "pixels() -> width * height * 4 BGRA bytes, rows without gaps"},
    {"update_pixels", UpdatePixels, METH_VARARGS,
     "update_pixels(x, y, width, height, data, pitch): writes BGRA rows pitch bytes apart"},
    {"save_png", SavePng, METH_VARARGS, "save_png(path): writes the pixels as an RGBA PNG"},
    {"destroy", Destroy, METH_VARARGS, "destroy(): frees the pixels and empties weak references"},
    {nullptr, nullptr, 0, nullptr},
};

// These are accessor properties: position and size stay 0 because the getters produce the values,
// and there are no setters because script may only read them.
const Qu::PropertyDescriptor g_properties[] = {
    {"width", Qu::PropertyType_Int32, 0, 0, nullptr, "Width in pixels", Qu::PropertyAccess_ReadOnly, 0, GetWidth, nullptr},
    {"height", Qu::PropertyType_Int32, 0, 0, nullptr, "Height in pixels", Qu::PropertyAccess_ReadOnly, 0, GetHeight,
     nullptr},
    {"valid", Qu::PropertyType_Bool, 0, 0, nullptr, "False once destroyed", Qu::PropertyAccess_ReadOnly, 0, GetValid,
     nullptr},
    {"average_color", Qu::PropertyType_Float, 0, 0, nullptr, "Average colour (r, g, b, a), each 0 to 1",
     Qu::PropertyAccess_ReadOnly, 0, GetAverageColor, nullptr},
    {"update_count", Qu::PropertyType_UInt64, 0, 0, nullptr, "Pixel uploads that wrote", Qu::PropertyAccess_ReadOnly, 0,
     GetUpdateCount, nullptr},
    {nullptr, 0, 0, 0, nullptr, nullptr, 0, 0, nullptr, nullptr},
};

// Script construction goes by class id: the factory makes an empty texture, then the "__init__"
// entry of g_methods gives it its size.
PyObject* CreateTexture(PyTypeObject*, PyObject* args, PyObject* kwds) {
  return QuillCreateInstanceFromPython(prism::TextureRegistration().clsid, args, kwds);
}

}  // namespace

PyMODINIT_FUNC initprism() {
  Qu::ClassRegistration& registration = prism::TextureRegistration();
  // The registration is shared and outlives this call, so a repeat call keeps the type and tables
  // and only makes the module and registers the classes again.
  if (!registration.pyType) {
    QuillInitializePyType(&g_textureType, registration.clsid, registration.documentation, registration.interfaces,
                          CreateTexture);
    registration.methods = g_methods;
    registration.properties = g_properties;
    // Set last, since a non-null pyType marks this block as done.
    registration.pyType = &g_textureType;
  }
  PyObject* module = Py_InitModule4("prism", nullptr, "The host renderer's CPU textures.", nullptr, PYTHON_API_VERSION);
  if (!module) return;
  // Built on the first call and never deleted, so the list stays usable for the life of the
  // process.
  static Qu::ClassList* classes = [] {
    auto* list = new Qu::ClassList(TrackableContainer<Qu::ClassListEntry>("prism/classes"));
    list->push_back({&prism::TextureRegistration(), prism::CreateTextureObject, 0});
    return list;
  }();
  QuClasses::RegisterClassList(*classes);
  // Both maps are empty, as the module offers no enums or signatures.
  const Qu::EnumMap noEnums("prism/enums");
  const Qu::SignatureMap noSignatures("prism/signatures");
  QuillRegisterToModule(module, *classes, nullptr, noEnums, nullptr, nullptr, noSignatures);
}
