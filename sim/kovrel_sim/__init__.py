"""Stand-ins for the devices kovrel talks to, for its tests, its demo and users' own tests.

Every stand-in listens on loopback (or inside a network namespace a test made) and speaks the
real protocol over real sockets, so the module under test cannot tell it from the device.
"""
