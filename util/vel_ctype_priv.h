// vel_ctype_priv.h: the character classes of the library's text formats and
// of the velhdf tool (private, not installed). None depends on the locale;
// bytes of 0x80 and above belong to no class.
#ifndef VEL_CTYPE_PRIV_H
#define VEL_CTYPE_PRIV_H

struct VelCharClasses {
  bool space[256];      // blank, tab, line feed, vertical tab, form feed, CR
  bool key[256];        // ASCII letters and digits
  bool component[256];  // a key byte or "_": one component of a name
  bool name[256];       // a component byte or ".": a dotted name
};

constexpr VelCharClasses vel_make_char_classes() {
  VelCharClasses c{};
  for (int i = 0; i < 256; ++i) {
    bool alnum = (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z') ||
                 (i >= '0' && i <= '9');
    c.space[i] = i == ' ' || (i >= '\t' && i <= '\r');
    c.key[i] = alnum;
    c.component[i] = alnum || i == '_';
    c.name[i] = alnum || i == '_' || i == '.';
  }
  return c;
}

inline constexpr VelCharClasses kVelCharClasses = vel_make_char_classes();

// The white space of the C locale's isspace, whatever the locale in force.
inline bool vel_is_space(char c) {
  return kVelCharClasses.space[static_cast<unsigned char>(c)];
}
inline bool vel_is_key_char(char c) {
  return kVelCharClasses.key[static_cast<unsigned char>(c)];
}
inline bool vel_is_component_char(char c) {
  return kVelCharClasses.component[static_cast<unsigned char>(c)];
}
inline bool vel_is_name_char(char c) {
  return kVelCharClasses.name[static_cast<unsigned char>(c)];
}

#endif  // VEL_CTYPE_PRIV_H
