# Open3D's Poisson reconstruction as a yardstick for ours, run as a child of
# bench_poisson_peers: normals estimated and oriented by Open3D itself, then
# the surface. Writes the mesh as PLY and, to TIMES, the seconds of the
# normals (estimate and orient) and of the whole timed part.
# Usage: open3d_poisson.py INPUT.ply OUTPUT.ply DEPTH NEIGHBOURS TIMES
import sys
import time

import open3d as o3d


def main():
    source, target, depth, neighbours, times = sys.argv[1:6]
    depth, neighbours = int(depth), int(neighbours)
    o3d.utility.set_verbosity_level(o3d.utility.VerbosityLevel.Error)
    cloud = o3d.io.read_point_cloud(source)
    if len(cloud.points) == 0:
        sys.exit("no points in " + source)
    start = time.perf_counter()
    cloud.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(neighbours))
    cloud.orient_normals_consistent_tangent_plane(neighbours)
    oriented = time.perf_counter()
    mesh, _ = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(cloud, depth=depth)
    end = time.perf_counter()
    if not o3d.io.write_triangle_mesh(target, mesh):
        sys.exit("cannot write " + target)
    with open(times, "w") as out:
        out.write("%.6f %.6f\n" % (oriented - start, end - start))


if __name__ == "__main__":
    main()
