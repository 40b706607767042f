/*
 * Defines the destructors of Object and ARegistry and deletion through Object.
 */
#include "Registry.h"

Object::~Object() = default;

void Object::Destruct(Object* object)
{
    delete object;
}

ARegistry::~ARegistry() = default;
