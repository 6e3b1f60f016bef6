# SPDX-License-Identifier: BSD-2-Clause-Patent
"""EDK II's own tools and build, built from an EDK II tree outside the source tree: the reference tools the
checks run and the platforms that take the bundle as an integrator would."""
