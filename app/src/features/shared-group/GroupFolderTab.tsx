import {
  BookOpen, ChevronRight, Copy, FileCode, FileText, Files, Folder, FolderOpen, FolderUp, House, Image, Search, Share2, Trash2, UploadCloud,
} from 'lucide-react';
import type { FileEntry, HostCommands, Language } from '@engine';
import {
  confirmDeleteFile, copyPath, ExplorerText, fileCategory, folderView, formatFileSize, formatFileTime, leafName, listedFiles,
  openSyncedFile, parentFolder, pathSteps, type ExplorerDeps, type FileCategory, type FolderRow,
} from './explorer';
import { SHARED_GROUP_TARGET } from '../../shared/policy/drops';
import { fill, texts } from '../../shared/texts';
import './group-folder.css';
import { useSharedGroup } from './useSharedGroup';
import { useAppearance } from '../../shared/appearance';
import { useServices, type MenuItem } from '../../shared/services';

const CATEGORY_ICONS: Record<FileCategory, typeof Image> = {
  image: Image,
  book: BookOpen,
  document: FileText,
  video: Share2,
  other: FileCode,
};

/**
 * A path from the top of the folder, each name isolated from its neighbours' direction so that
 * "Album/رحلة/شاطئ.jpg" reads in the window's direction: the folders first, the file last.
 */
function PathText({ path }: { path: string }) {
  const names = path.split('/');
  return (
    <span>
      {names.map((name, index) => (
        <span key={index}>
          {index > 0 && '/'}
          <bdi>{name}</bdi>
        </span>
      ))}
    </span>
  );
}
function CategoryIcon({ type }: { type: string }) {
  const category = fileCategory(type);
  const Icon = CATEGORY_ICONS[category];
  return <span className={`file-card-icon category-${category}`} data-category={category}><Icon size={16} /></span>;
}

/** The items of the file context menu, in menu order. */
export function fileMenuItems(file: FileEntry, language: Language, explorerDeps: ExplorerDeps, host: Pick<HostCommands, 'openDeviceSyncFolder'>): MenuItem[] {
  return [
    { icon: <FolderOpen size={15} className="menu-open-file" />, label: texts[language].openFile, run: () => void openSyncedFile(explorerDeps, file.device_folder, file.name) },
    {
      icon: <FolderOpen size={15} className="menu-open-folder" />, label: texts[language].openFileFolder,
      run: () => void host.openDeviceSyncFolder(file.device_folder).catch((error) => console.error(ExplorerText.folderFailed, error)),
    },
    {
      icon: <Copy size={15} className="menu-copy-path" />, label: texts[language].copyPath,
      run: () => void copyPath(explorerDeps, file.full_path),
    },
    { icon: <Trash2 size={15} />, label: texts[language].deleteFile, danger: true, run: () => confirmDeleteFile(explorerDeps, file.device_folder, file.name) },
  ];
}

/** Where the view is: the top, then each folder down to the open one, every step a button. */
function PathBar({ folder, open }: { folder: string; open(folder: string): void }) {
  const { t } = useAppearance();
  const steps = pathSteps(folder);
  return (
    <nav className="path-bar" aria-label={t.folderPath} data-path-bar={folder}>
      <button type="button" className="path-step" data-path-step="" aria-current={steps.length === 0 ? 'location' : undefined}
        onClick={() => open('')}>
        <House size={14} /> {t.groupFolderTop}
      </button>
      {steps.map((step, index) => (
        <span key={step.path} className="path-part">
          <ChevronRight size={13} className="path-sep" aria-hidden />
          <button type="button" className="path-step" data-path-step={step.path}
            aria-current={index === steps.length - 1 ? 'location' : undefined} onClick={() => open(step.path)}>
            <bdi>{step.name}</bdi>
          </button>
        </span>
      ))}
    </nav>
  );
}

function FolderCard({ row, open }: { row: FolderRow; open(folder: string): void }) {
  const { t } = useAppearance();
  return (
    <div className="file-card folder-card" data-folder={row.path} role="button" tabIndex={0}
      onClick={() => open(row.path)} onKeyDown={(event) => { if (event.key === 'Enter') open(row.path); }}>
      <span className="file-card-icon folder-icon"><Folder size={16} /></span>
      <div className="file-card-text">
        <span className="file-card-name" title={row.name}><bdi>{row.name}</bdi></span>
        <span className="file-card-meta">
          <bdi>{fill(t.folderFiles, 'count', String(row.files))}</bdi> <span className="faint">•</span> <bdi>{formatFileSize(row.bytes)}</bdi>
        </span>
      </div>
      <ChevronRight size={16} className="folder-open-mark" aria-hidden />
    </div>
  );
}

function FileCard({ file, nameOnly }: { file: FileEntry; nameOnly: boolean }) {
  const app = { ...useAppearance(), ...useServices() };
  const { explorer: explorerDeps } = useSharedGroup();
  const hostCommands = app.host;
  const time = formatFileTime(file.modified);
  return (
    <div
      className="file-card"
      data-file={file.name}
      role="button"
      tabIndex={0}
      draggable
      onClick={() => void openSyncedFile(explorerDeps, file.device_folder, file.name)}
      onContextMenu={(event) => {
        event.preventDefault();
        event.stopPropagation();
        app.openMenu(event.clientX, event.clientY, file, fileMenuItems(file, app.language, explorerDeps, hostCommands));
      }}
      onDragStart={(event) => {
        event.preventDefault();
        hostCommands.startDrag(file.full_path).catch((error) => console.error(ExplorerText.dragFailed, error));
      }}
    >
      <CategoryIcon type={file.file_type} />
      <div className="file-card-text">
        <span className="file-card-name" title={file.name}>
          {nameOnly ? <bdi>{leafName(file.name)}</bdi> : <PathText path={file.name} />}
        </span>
        <span className="file-card-meta">
          <bdi>{formatFileSize(file.size)}</bdi> <span className="faint">•</span> <bdi>{time}</bdi>
        </span>
      </div>
      <button
        type="button"
        className="file-card-delete"
        title={app.t.deleteFileTooltip}
        aria-label={app.t.deleteFileTooltip}
        data-action="delete-file"
        onClick={(event) => {
          event.stopPropagation();
          confirmDeleteFile(explorerDeps, file.device_folder, file.name);
        }}
      >
        <Trash2 size={15} />
      </button>
    </div>
  );
}

/** The Group Folder tab: header, drop zone, the path bar and the open folder's subfolders and files, with a search. */
export function GroupFolderTab() {
  const app = { ...useAppearance(), ...useServices(), ...useSharedGroup() };
  const view = folderView(app.syncedFiles, app.folder);
  // A search looks through the open folder and everything beneath it, and shows each file's path.
  const searching = app.fileSearch !== '';
  const prefix = view.folder ? `${view.folder}/` : '';
  const found = searching ? listedFiles(app.syncedFiles, app.fileSearch).filter((file) => file.name.startsWith(prefix)) : [];
  const count = searching ? found.length : view.folders.length + view.files.length;
  return (
    <section className="tab-shared">
      <div className="section-header">
        <h2 className="section-title with-icon"><Share2 size={17} className="tone-accent" /> {app.t.sharedGroupTitle}</h2>
        <button type="button" className="icon-button" title={app.t.openFolder} aria-label={app.t.openFolder} data-action="open-shared-folder"
          onClick={app.openGroupFolder}>
          <FolderOpen size={17} />
        </button>
      </div>
      <div
        className={`dropzone${app.sharedDropActive ? ' is-active' : ''}`}
        data-shared-dropzone="true"
        role="button"
        tabIndex={0}
        onClick={() => app.openFilePicker(SHARED_GROUP_TARGET)}
      >
        <span className="dropzone-icon"><UploadCloud size={26} strokeWidth={1.7} /></span>
        <span className="dropzone-title">{app.t.sharedDropzoneTitle}</span>
        <span className="note">{app.t.sharedDropzoneDesc}</span>
        <span className="dropzone-click">{app.t.sharedDropzoneClick}</span>
        <button type="button" className="dropzone-folder" data-action="choose-shared-folder"
          onClick={(event) => { event.stopPropagation(); app.openFolderPicker(SHARED_GROUP_TARGET); }}>
          <FolderOpen size={14} /> {app.t.chooseFolder}
        </button>
      </div>
      <div className="file-list-head">
        <h3 className="section-subtitle">{app.t.sharedFilesHeader} <span className="count">({count})</span></h3>
        <div className="search-field file-search">
          <Search size={15} className="search-icon" />
          <input className="field" name="fileSearch" value={app.fileSearch} placeholder={app.t.searchFiles}
            onChange={(event) => app.setFileSearch(event.target.value)} />
        </div>
      </div>
      <div className="folder-nav">
        {view.folder !== '' && (
          <button type="button" className="icon-button" title={app.t.folderUp} aria-label={app.t.folderUp} data-action="folder-up"
            onClick={() => app.setFolder(parentFolder(view.folder))}>
            <FolderUp size={16} />
          </button>
        )}
        <PathBar folder={view.folder} open={app.setFolder} />
      </div>
      {count === 0 ? (
        <div className="empty-state small" data-empty="files">
          <div className="empty-icon"><Files size={32} strokeWidth={1.6} /></div>
          <p>{app.t.noFiles}</p>
        </div>
      ) : (
        <div className="file-cards">
          {!searching && view.folders.map((row) => <FolderCard key={row.path} row={row} open={app.setFolder} />)}
          {(searching ? found : view.files).map((file) => <FileCard key={file.full_path} file={file} nameOnly={!searching} />)}
        </div>
      )}
    </section>
  );
}
