// The real-pixel test rig, built into this program too.
#include "../gui/picture_rig.cpp"
