"""velmoracore: formula library, data-preparation steps, worksheets and worker-node access.

Each module of the package is an extension module; import them by name,
for example ``from velmoracore.bedrock import OPResult``.
"""
