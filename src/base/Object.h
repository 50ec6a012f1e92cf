#pragma once
// Root of the value classes. Code that holds an Object asks instanceOf with a class name
// before it reads the value as that class; the configuration getters rely on it.

class String;

class Object {
 public:
  virtual ~Object() = default;
  // True for the object's own class name and for "Object" (exact, case-sensitive).
  virtual bool instanceOf(const char* className) const = 0;
  // The object's text form.
  virtual String toString() const = 0;

 protected:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
};
