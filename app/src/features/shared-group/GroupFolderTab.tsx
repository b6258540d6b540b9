import { BookOpen, Copy, FileCode, FileText, Files, FolderOpen, Image, Search, Share2, Trash2, UploadCloud } from 'lucide-react';
import type { FileEntry, HostCommands, Language } from '@engine';
import {
  confirmDeleteFile, copyPath, ExplorerText, fileCategory, formatFileSize, formatFileTime, listedFiles, openSyncedFile,
  type ExplorerDeps, type FileCategory,
} from './explorer';
import { SHARED_GROUP_TARGET } from '../../shared/policy/drops';
import { texts } from '../../shared/texts';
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

function FileCard({ file }: { file: FileEntry }) {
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
        <span className="file-card-name" title={file.name}><PathText path={file.name} /></span>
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

/** The Group Folder tab: header, drop zone, and the group file list with its search. */
export function GroupFolderTab() {
  const app = { ...useAppearance(), ...useServices(), ...useSharedGroup() };
  const files = listedFiles(app.syncedFiles, app.fileSearch);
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
      </div>
      <div className="file-list-head">
        <h3 className="section-subtitle">{app.t.sharedFilesHeader} <span className="count">({files.length})</span></h3>
        <div className="search-field file-search">
          <Search size={15} className="search-icon" />
          <input className="field" name="fileSearch" value={app.fileSearch} placeholder={app.t.searchFiles}
            onChange={(event) => app.setFileSearch(event.target.value)} />
        </div>
      </div>
      {files.length === 0 ? (
        <div className="empty-state small" data-empty="files">
          <div className="empty-icon"><Files size={32} strokeWidth={1.6} /></div>
          <p>{app.t.noFiles}</p>
        </div>
      ) : (
        <div className="file-cards">
          {files.map((file) => <FileCard key={file.full_path} file={file} />)}
        </div>
      )}
    </section>
  );
}
