// Uses of the C++ layer that would dangle: a view or a pointer taken from a
// temporary owner, which takes its dataset, text or chain with it at the
// end of the statement. Built once per case, with DANGLING_<case> defined,
// by tests/CMakeLists.txt, which expects the compiler to refuse each as a
// call of a deleted member. Built without a case, the file holds the same
// calls on owners kept in variables, and the calls a temporary may make
// (those that copy what they return), which must compile.
#include <vel_util/vel_util.hpp>

#include <string>
#include <string_view>

vel::Hdf make_hdf();
vel::String make_string();
vel::Error make_error();

int use_layer() {
  int uses = 0;
#if defined(DANGLING_hdf_child)
  vel::Node n = make_hdf().child("a");
  uses += n ? 1 : 0;
#elif defined(DANGLING_hdf_root)
  vel::Node n = make_hdf().root();
  uses += n ? 1 : 0;
#elif defined(DANGLING_hdf_get_view)
  auto v = make_hdf().get<std::string_view>("x");
  uses += v ? 1 : 0;
#elif defined(DANGLING_hdf_get_view_default)
  auto v = make_hdf().get<std::string_view>("x", "default");
  uses += v ? 1 : 0;
#elif defined(DANGLING_hdf_get_value)
  const char *v = make_hdf().get_value("x");
  uses += v != nullptr ? 1 : 0;
#elif defined(DANGLING_hdf_get_obj)
  HDF *node = make_hdf().get_obj("x");
  uses += node != nullptr ? 1 : 0;
#elif defined(DANGLING_hdf_get_child)
  HDF *node = make_hdf().get_child("x");
  uses += node != nullptr ? 1 : 0;
#elif defined(DANGLING_hdf_get_attr)
  HDF_ATTR *attr = make_hdf().get_attr("x");
  uses += attr != nullptr ? 1 : 0;
#elif defined(DANGLING_string_view)
  std::string_view text = make_string().view();
  uses += text.empty() ? 0 : 1;
#elif defined(DANGLING_string_c_str)
  const char *text = make_string().c_str();
  uses += text[0] != '\0' ? 1 : 0;
#elif defined(DANGLING_error_message)
  std::string_view message = make_error().message();
  uses += message.empty() ? 0 : 1;
#elif defined(DANGLING_error_location)
  auto where = make_error().location();
  uses += where ? 1 : 0;
#elif defined(DANGLING_error_locations)
  for (const vel::Error::Location &place : make_error().locations())
    uses += place.line;
#else
  vel::Hdf hdf = make_hdf();
  uses += hdf.child("a") ? 1 : 0;
  uses += hdf.root() ? 1 : 0;
  uses += hdf.get<std::string_view>("x") ? 1 : 0;
  uses += hdf.get<std::string_view>("x", "default") ? 1 : 0;
  uses += hdf.get_value("x") != nullptr ? 1 : 0;
  uses += hdf.get_obj("x") != nullptr ? 1 : 0;
  uses += hdf.get_child("x") != nullptr ? 1 : 0;
  uses += hdf.get_attr("x") != nullptr ? 1 : 0;
  vel::String text = make_string();
  uses += text.view().empty() ? 0 : 1;
  uses += text.c_str()[0] != '\0' ? 1 : 0;
  vel::Error err = make_error();
  uses += err.message().empty() ? 0 : 1;
  uses += err.location() ? 1 : 0;
  uses += err.locations().total();

  // Values copied out of a temporary owner do not dangle.
  uses += make_hdf().get<int>("n").value_or(0);
  uses += make_hdf().get<double>("d", 1.0) ? 1 : 0;
  uses += make_hdf().get<bool>("b") ? 1 : 0;
  uses += make_hdf().get_int_value("n", 0);
  uses += static_cast<int>(make_string().str().size());
  uses += static_cast<int>(make_error().summary().size());
  uses += make_error().matches(VERR_IO) ? 1 : 0;
#endif
  return uses;
}
